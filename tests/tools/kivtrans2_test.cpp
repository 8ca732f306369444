// The kivtrans2 tool, run as a user runs it: every server, request, search and
// notification is a process of its own, and the tests look only at what the
// processes print and how they exit. On Windows the stop signals are the
// tool's named stop event (see tools/tool_process_windows.h).
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "KivTrans2/host/files.h"
#include "KivTrans2/host/ip_watch.h"
#include "KivTrans2/package/version.h"
#include "support/child_process.h"
#include "support/net_support.h"
#include "support/temp_dir.h"
#include "tools/tool_process.h"

namespace KivTrans2 {
namespace {

using Testing::FreePort;
using Testing::RunToEnd;
using Testing::TLineServer;
using Testing::TTempDir;
using Testing::TToolProcess;
using Testing::TToolRun;
using Words = std::vector<std::string>;

const std::string kTool = KIVTRANS2_TOOL;

// The tool's arguments for Command: discovery always stays on loopback.
Words ToolArgs(const std::string& Command, const Words& Rest) {
  Words All{Command, "--broadcast", "127.255.255.255"};
  All.insert(All.end(), Rest.begin(), Rest.end());
  return All;
}

TToolRun RunTool(const std::string& Command, const Words& Rest, const std::string& Input = "") {
  return RunToEnd(kTool, ToolArgs(Command, Rest), Input);
}

std::unique_ptr<TToolProcess> Start(const std::string& Command, const Words& Rest) {
  return std::make_unique<TToolProcess>(kTool, ToolArgs(Command, Rest));
}

// `kivtrans2 serve` with Rest, once it has printed its ready line ("ready" in
// FS mode, "ready port=P" over TCP). A quick tick, and in TCP mode a short
// check for a running twin, keep the tests fast.
std::unique_ptr<TToolProcess> StartServer(Words Rest, const std::string& Interval = "5") {
  const bool FS = std::find(Rest.begin(), Rest.end(), "--dir") != Rest.end();
  Rest.insert(Rest.end(), {"--interval", Interval});
  if (!FS) Rest.insert(Rest.end(), {"--seek-timeout", "50"});
  auto Server = Start("serve", Rest);
  EXPECT_TRUE(Server->WaitFor([](const std::string& Out, const std::string&) {
    return Out.find('\n') != std::string::npos;
  })) << Server->Err();
  EXPECT_EQ(Server->Out().substr(0, 5), "ready") << Server->Err();
  return Server;
}

// Stops a server as a user does (SIGTERM); it must end with status 0. One
// still running is described in the failure.
void ExpectStopsOnSigterm(TToolProcess& Server) {
  Server.Signal(SIGTERM);
  const int Status = Server.Wait();
  EXPECT_EQ(Status, 0) << Server.Err() << (Status == -1 ? Server.Describe() : "");
}

size_t Count(const std::string& Text, const std::string& Part) {
  size_t N = 0;
  for (size_t At = Text.find(Part); At != std::string::npos; At = Text.find(Part, At + 1)) ++N;
  return N;
}

// A failure is reported as exactly one line on stderr, and nothing on stdout.
void ExpectOneErrorLine(const TToolRun& R) {
  EXPECT_EQ(Count(R.Err, "\n"), 1u) << R.Err;
  EXPECT_EQ(R.Err.back(), '\n') << R.Err;
  EXPECT_EQ(R.Out, "");
}

// Waits for a condition that no process reports, such as a file appearing.
[[maybe_unused]] bool WaitUntil(const std::function<bool()>& Done, int TimeoutMs = 20000) {
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  while (!Done()) {
    if (std::chrono::steady_clock::now() > Deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The --exec commands the tests give: POSIX shell commands, and on Windows
// (where cmd.exe runs them and has none of these tools) this test program
// started as the child routine ExecScript doing what the shell command does.
#if defined(_WIN32)
std::string ExecCommand(const std::string&, const std::string& Script) {
  char Self[MAX_PATH + 1] = {};
  ::GetModuleFileNameA(nullptr, Self, MAX_PATH);
  return std::string(Self) + " --kiv-child=ExecScript " + Script;
}
#else
std::string ExecCommand(const std::string& Shell, const std::string&) {
  return Shell;
}
#endif

KIV_TEST_CHILD(ExecScript) {
#if defined(_WIN32)
  ::_setmode(::_fileno(stdin), _O_BINARY);
  ::_setmode(::_fileno(stdout), _O_BINARY);
#endif
  std::string In;
  for (int C; (C = std::getchar()) != EOF;) In += static_cast<char>(C);
  const std::string Script = Args.empty() ? "" : Args[0];
  int Status = 0;
  std::string Out;
  if (Script == "upper") {  // tr a-z A-Z; printf '@cs-end\r\nlast'
    for (char C : In) Out += static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
    Out += "@cs-end\r\nlast";
  } else if (Script == "cat-end-exit3") {  // cat; echo '@cs-end'; exit 3
    Out = In + "@cs-end\n";
    Status = 3;
  } else if (Script == "cat-exit-line") {  // cat; echo '@exit 3'
    Out = In + "@exit 3\n";
  } else if (Script == "trailer3") {  // printf '@cs-end\n@exit 3\n'
    Out = "@cs-end\n@exit 3\n";
  } else if (Script == "trailer0-exit4") {  // printf '@cs-end\n@exit 0\n'; exit 4
    Out = "@cs-end\n@exit 0\n";
    Status = 4;
  } else {
    return 99;
  }
  std::fwrite(Out.data(), 1, Out.size(), stdout);
  std::fflush(stdout);
  return Status;
}

// --- The command line ----------------------------------------------------------------

TEST(ToolCommandLine, HelpSucceedsAndBadArgumentsGiveOneLineAndStatus2) {
  TTempDir Dir;
  struct {
    Words Args;
    int Status;
    std::string Expected;  // in stdout for help, in the error line otherwise
  } Cases[] = {
      {{"--help"}, 0, "Usage: kivtrans2 COMMAND"},
      {{"serve", "--help"}, 0, "Usage: kivtrans2 serve"},
      {{"request", "--port", "x", "-h"}, 0, "Usage: kivtrans2 request"},
      {{"seek", "--help"}, 0, "Usage: kivtrans2 seek"},
      {{"notify", "--help"}, 0, "Usage: kivtrans2 notify"},
      {{"help"}, 0, "Usage: kivtrans2 COMMAND"},
      {{"help", "serve"}, 0, "Usage: kivtrans2 serve"},
      {{"--help", "request"}, 0, "Usage: kivtrans2 request"},
      {{}, 2, "a command is missing"},
      {{"frobnicate"}, 2, "unknown command \"frobnicate\""},
      {{"help", "frobnicate"}, 2, "no command \"frobnicate\""},
      {{"help", "serve", "seek"}, 2, "help takes one command"},
      {{"-x"}, 2, "unknown option -x"},
      {{"--version", "x"}, 2, "--version takes no arguments"},
      {{"request", "--bogus", "x"}, 2, "unknown option --bogus"},
      {{"request", "-p", "5", "hi"}, 2, "unknown option -p"},
      {{"serve", "-x"}, 2, "unknown option -x"},
      {{"serve", "--interval", "-1"}, 2, "--interval takes a number from 0 to"},
      {{"serve", "--port", "65536"}, 2, "--port takes a number from 0 to 65535"},
      {{"request", "--timeout"}, 2, "--timeout needs a value"},
      {{"request", "--port", "0", "x"}, 2, "--port takes a number from 1 to 65535"},
      {{"request", "--priority", "10", "x"}, 2, "--priority takes a number from 1 to 9"},
      {{"request", "--dir", Dir.Path(), "--host", "h", "x"}, 2, "--host does not apply"},
      {{"request", "--dir", Dir.Path(), "--port", "5", "x"}, 2, "--port does not apply"},
      {{"request", "--dir", Dir.Path(), "a\rb"}, 2, "line 1 holds a line break"},
      {{"serve", "--dir", Dir.Path(), "--port", "5"}, 2, "--port does not apply"},
      {{"serve", "--echo", "--exec", "cat"}, 2, "--echo and --exec exclude each other"},
      {{"serve", "--priorities", "0"}, 2, "--priorities takes a number from 1 to 9"},
      {{"serve", "extra"}, 2, "unexpected argument \"extra\""},
      {{"seek", "--broadcast", "nowhere"}, 2, "--broadcast takes an IPv4 address"},
      {{"notify"}, 2, "DATA is missing"},
      {{"notify", "a", "b"}, 2, "one DATA argument only"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(testing::PrintToString(C.Args));
    TToolRun R = RunToEnd(kTool, C.Args);
    EXPECT_EQ(R.Status, C.Status) << R.Err;
    if (C.Status == 0) {
      EXPECT_NE(R.Out.find(C.Expected), std::string::npos) << R.Out;
      EXPECT_EQ(R.Err, "");
    } else {
      EXPECT_NE(R.Err.find(C.Expected), std::string::npos) << R.Err;
      ExpectOneErrorLine(R);
    }
  }
}

// --- Serving and requesting, over TCP and through a directory --------------------------

class ToolExchangeTest : public testing::TestWithParam<bool> {
 protected:
  bool FS() const { return GetParam(); }
  // Where the server serves and the requests go.
  Words Transport() const {
    return FS() ? Words{"--dir", Dir.Path()} : Words{"--port", std::to_string(Port)};
  }
  Words With(Words Rest) const {
    Words All = Transport();
    All.insert(All.end(), Rest.begin(), Rest.end());
    return All;
  }
  std::string Marker() const { return Dir.File("KivServer.net"); }

  TTempDir Dir;
  int Port = FreePort();
};

INSTANTIATE_TEST_SUITE_P(Transports, ToolExchangeTest, testing::Values(false, true),
                         [](const auto& Info) { return Info.param ? "FS" : "TCP"; });

TEST_P(ToolExchangeTest, EchoAnswersEveryEntryAsItCameAndStopsOnSigterm) {
  auto Server = StartServer(With({}));
  EXPECT_TRUE(FileExists(Marker()) == FS());

  // From arguments: a data line, an empty line, the list end, words that only
  // "--" keeps from being options, and "-", never one.
  TToolRun R =
      RunTool("request", With({"--priority", "3", "-", "--", "hello", "", "@cs-end", "--x", "-p"}));
  EXPECT_EQ(R.Status, 0) << R.Err;
  EXPECT_EQ(R.Out, "-\nhello\n\n@cs-end\n--x\n-p\n");
  // From stdin: LF ends a line, one CR before it is dropped, a last line
  // without a break counts.
  R = RunTool("request", With({}), "a\r\nb\n\nlast");
  EXPECT_EQ(R.Status, 0) << R.Err;
  EXPECT_EQ(R.Out, "a\nb\n\nlast\n");

  const std::string Code = FS() ? "-" : "0";  // each request process starts at code 0
  EXPECT_TRUE(Server->WaitForErr("served priority=3 code=" + Code + " lines=6 queued="));
  EXPECT_TRUE(Server->WaitForErr("served priority=1 code=" + Code + " lines=4 queued="));
  ExpectStopsOnSigterm(*Server);
  EXPECT_TRUE(Server->WaitForErr("stopped\n"));
  EXPECT_FALSE(FileExists(Marker()));
}

// With --wake an idle server answers at once even though its ticks are an
// hour apart; without it the request would wait for the first tick.
TEST_P(ToolExchangeTest, WakeAnswersAtOnceWhateverTheInterval) {
  auto Server = StartServer(With({"--wake"}), "3600000");
  EXPECT_TRUE(Server->WaitForErr(" wake echo\n")) << Server->Err();
  TToolRun R = RunTool("request", With({"--timeout", "20000", "hello"}));
  EXPECT_EQ(R.Status, 0) << R.Err;
  EXPECT_EQ(R.Out, "hello\n");
  ExpectStopsOnSigterm(*Server);
}

TEST_P(ToolExchangeTest, ExecServerAnswersWithTheCommandsOutput) {
  auto Server =
      StartServer(With({"--exec", ExecCommand("tr a-z A-Z; printf '@cs-end\\r\\nlast'", "upper")}));
  TToolRun R = RunTool("request", With({"ab", "cd"}));
  EXPECT_EQ(R.Status, 0) << R.Err;
  EXPECT_EQ(R.Out, "AB\nCD\n@cs-end\nlast\n");
  EXPECT_EQ(R.Err, "");
  EXPECT_TRUE(Server->WaitForErr(" lines=2 ")) << Server->Err();
  EXPECT_TRUE(Server->WaitForErr(" exit=0\n")) << Server->Err();
}

// A command that fails makes the request fail (status 8) after printing the
// output; the status travels at the answer's end, which the tool's client
// takes off. A data line that only looks like that end is answer.
TEST_P(ToolExchangeTest, FailingExecCommandMakesTheRequestExit8) {
#if defined(_WIN32)
  const std::string Missing = "command failed with exit status ";  // cmd.exe's own status
#else
  const std::string Missing = "command failed with exit status 127\n";
#endif
  struct {
    std::string Command;
    int Status;
    std::string Out;
    std::string Error;
  } Cases[] = {
      {ExecCommand("cat; echo '@cs-end'; exit 3", "cat-end-exit3"), 8, "x\n@cs-end\n",
       "command failed with exit status 3\n"},
      {"no-such-command-for-kivtrans2", 8, "", Missing},
      {ExecCommand("cat; echo '@exit 3'", "cat-exit-line"), 0, "x\n@exit 3\n", ""},
      // Output that ends like the trailer is followed by "@exit 0".
      {ExecCommand("printf '@cs-end\\n@exit 3\\n'", "trailer3"), 0, "@cs-end\n@exit 3\n", ""},
      {ExecCommand("printf '@cs-end\\n@exit 0\\n'; exit 4", "trailer0-exit4"), 8,
       "@cs-end\n@exit 0\n", "exit status 4\n"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Command);
    auto Server = StartServer(With({"--exec", C.Command}));
    TToolRun R = RunTool("request", With({"x"}));
    EXPECT_EQ(R.Status, C.Status) << R.Err;
    EXPECT_EQ(R.Out, C.Out);
    if (C.Error.empty())
      EXPECT_EQ(R.Err, "");
    else
      EXPECT_NE(R.Err.find(C.Error), std::string::npos) << R.Err;
    ExpectStopsOnSigterm(*Server);
  }
}

// --- What a failed request reports --------------------------------------------------------

TEST(ToolRequest, NoServerListeningIsStatus5) {
  TToolRun R = RunTool("request", {"--port", std::to_string(FreePort()), "x"});
  EXPECT_EQ(R.Status, 5);
  EXPECT_NE(R.Err.find("no connection to 127.0.0.1:"), std::string::npos) << R.Err;
  ExpectOneErrorLine(R);
}

TEST(ToolRequest, NoAnswerWithinTheWindowIsStatus4) {
  TLineServer Silent;
  TToolRun R = RunTool("request", {"--port", std::to_string(Silent.Port()), "--timeout", "200",
                                   "--priority", "2", "x"});
  EXPECT_EQ(R.Status, 4);
  EXPECT_NE(R.Err.find("no answer within 200 ms"), std::string::npos) << R.Err;
  ExpectOneErrorLine(R);
  EXPECT_EQ(Silent.Received(), Words({"@request", "@cod 0", "@prior2", "\xD7x", "@end"}));
}

TEST(ToolRequest, ExchangeFailingDuringTheWaitIsStatus7) {
  struct {
    const char* Name;
    std::function<void(TLineServer&)> Fail;
  } Cases[] = {
      {"connection lost", [](TLineServer& S) { S.Drop(); }},
      {"unreadable code",
       [](TLineServer& S) {
         S.Send({"@answer", "@cod x", "@end"});
       }},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TLineServer Server;
    auto Request = Start("request", {"--port", std::to_string(Server.Port()), "x"});
    ASSERT_TRUE(Server.WaitForLines(5));
    C.Fail(Server);
    EXPECT_EQ(Request->Wait(), 7);
    Request->WaitOutputEnd();
    EXPECT_NE(Request->Err().find("the exchange failed"), std::string::npos) << Request->Err();
    EXPECT_EQ(Count(Request->Err(), "\n"), 1u);
  }
}

TEST(ToolRequest, FSModeGivesUpAfterOneWindowTellingWhetherAServerIsThere) {
  TTempDir Empty, WithMarker;
  WithMarker.Write("KivServer.net", "");
  TToolRun R = RunTool("request", {"--dir", Empty.Path(), "--timeout", "100", "x"});
  EXPECT_EQ(R.Status, 6);
  EXPECT_NE(R.Err.find("no server in"), std::string::npos) << R.Err;
  ExpectOneErrorLine(R);
  EXPECT_TRUE(FindFiles(Empty.Path(), "*").empty());  // the request went with the give-up

  R = RunTool("request", {"--dir", WithMarker.Path(), "--timeout", "100", "x"});
  EXPECT_EQ(R.Status, 4);
  ExpectOneErrorLine(R);

  R = RunTool("request", {"--dir", Empty.File("missing"), "x"});
  EXPECT_EQ(R.Status, 1);
  ExpectOneErrorLine(R);
}

// --- Starting a server -----------------------------------------------------------------------

TEST(ToolServe, StartFailuresGiveOneLineAndTheirStatus) {
  const std::string Port = std::to_string(FreePort());
  auto Running = StartServer({"--port", Port, "--key", "k"});

  // The same key on the same machine and port: the start is given up.
  TToolRun R = RunTool("serve", {"--port", Port, "--key", "k", "--seek-timeout", "100"});
  EXPECT_EQ(R.Status, 3);
  EXPECT_NE(R.Err.find("another server with key \"k\" runs on this machine"), std::string::npos)
      << R.Err;
  EXPECT_EQ(Count(R.Err, "\n"), 2u) << R.Err;  // the server it found, and the message
  EXPECT_EQ(R.Out, "");

  // Another key there: it goes on, and finds the port taken.
  R = RunTool("serve", {"--port", Port, "--key", "other", "--seek-timeout", "100"});
  EXPECT_EQ(R.Status, 1);
  EXPECT_NE(R.Err.find("cannot listen on port " + Port +
                       " (all interfaces): Server \"kivtrans2\" requested TCP port already in use"),
            std::string::npos)
      << R.Err;
  EXPECT_EQ(R.Out, "");
}

TEST(ToolServe, UnusableDirectoriesAreNamedWithWhatIsWrong) {
  TTempDir Dir;
  Dir.Write("file", "");
  for (const std::string Command : {"serve", "request"}) {
    SCOPED_TRACE(Command);
    Words Extra = Command == "request" ? Words{"x"} : Words{};
    struct {
      std::string Path, Expected;
    } Cases[] = {
        {Dir.File("missing"), "directory \"" + Dir.File("missing") + "\" does not exist"},
        {Dir.File("file"), "\"" + Dir.File("file") + "\" is not a directory"},
    };
    for (const auto& C : Cases) {
      Words Args{"--dir", C.Path};
      Args.insert(Args.end(), Extra.begin(), Extra.end());
      TToolRun R = RunTool(Command, Args);
      EXPECT_EQ(R.Status, 1);
      EXPECT_NE(R.Err.find(C.Expected), std::string::npos) << R.Err;
      ExpectOneErrorLine(R);
    }
  }
}

TEST(ToolServe, FSStartLogsTheExchangeFilesItRemoved) {
  TTempDir Dir;
  for (const char* Name : {"b.ANS", "a.REQ", "keep.txt"}) Dir.Write(Name, "");
  auto Server = StartServer({"--dir", Dir.Path()});
  EXPECT_TRUE(Server->WaitForErr("serving directory")) << Server->Err();
  EXPECT_EQ(Count(Server->Err(), "removed at start: 2 files \"a.REQ\" \"b.ANS\"\n"), 1u)
      << Server->Err();
  EXPECT_TRUE(FileExists(Dir.File("keep.txt")));
  ExpectStopsOnSigterm(*Server);

  // Nothing removed, nothing said.
  Server.reset();
  Server = StartServer({"--dir", Dir.Path()});
  EXPECT_TRUE(Server->WaitForErr("serving directory")) << Server->Err();
  EXPECT_EQ(Server->Err().find("removed"), std::string::npos) << Server->Err();
}

// --port 0 serves a port free for TCP and UDP and names it; --interval 0 ticks
// as often as the main loop allows.
TEST(ToolServe, PortZeroServesAFreePortNamedInTheReadyLine) {
  auto Server = StartServer({"--port", "0", "--key", "free"}, "0");
  const std::string Ready = Server->Out();
  ASSERT_EQ(Ready.rfind("ready port=", 0), 0u) << Ready;
  const std::string Port = Ready.substr(11, Ready.find('\n') - 11);
  ASSERT_GT(std::stoi(Port), 0) << Ready;
  EXPECT_TRUE(Server->WaitForErr("serving TCP port " + Port + " key \"free\"")) << Server->Err();

  TToolRun R = RunTool("request", {"--port", Port, "hi"});
  EXPECT_EQ(R.Status, 0) << R.Err;
  EXPECT_EQ(R.Out, "hi\n");
  R = RunTool("seek", {"--port", Port, "--key", "free", "--timeout", "300"});
  EXPECT_EQ(R.Status, 0) << R.Err;
  ExpectStopsOnSigterm(*Server);
}

// --- Discovery and notification ---------------------------------------------------------

TEST(ToolDiscovery, SeekListsTheServersOfAKeyAndNotifyReachesTheServer) {
  const std::string Port = std::to_string(FreePort());
  auto Server = StartServer({"--port", Port, "--key", "alpha"});

  TToolRun R = RunTool("seek", {"--port", Port, "--key", "alpha", "--timeout", "300"});
  EXPECT_EQ(R.Status, 0) << R.Err;
  EXPECT_EQ(R.Out, LocalIP() + "\t" + GetLocalName() + "\n");

  R = RunTool("seek", {"--port", Port, "--key", "beta", "--timeout", "300"});
  EXPECT_EQ(R.Status, 1) << R.Err;
  EXPECT_EQ(R.Out, "");

  R = RunTool("notify", {"--port", Port, "cache \"flushed\"\n"});
  EXPECT_EQ(R.Status, 0) << R.Err;
  EXPECT_TRUE(Server->WaitForErr("notification data=\"cache \\\"flushed\\\"\\n\"\n"))
      << Server->Err();
}

// --- Stopping ------------------------------------------------------------------------------

// A stop signal lets the server answer what is queued, most urgent first. In FS
// mode the test can tell what is queued: request files are taken all at once,
// by the tick after the one that answers. Each --exec command announces itself
// on stderr and then waits for a line on the gate.
TEST(ToolServe, SigintAnswersTheQueuedRequestsMostUrgentFirst) {
#if defined(_WIN32)
  GTEST_SKIP() << "the commands' gate is a FIFO read through a POSIX shell";
#else
  TTempDir Exchange, Work;
  const std::string Gate = Work.File("gate");
  ASSERT_EQ(::mkfifo(Gate.c_str(), 0600), 0);
  const int GateFd = ::open(Gate.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(GateFd, 0);
  auto Release = [&](int Count) {
    for (int I = 0; I < Count; ++I) ASSERT_EQ(::write(GateFd, "go\n", 3), 3);
  };
  auto Server = StartServer(
      {"--dir", Exchange.Path(), "--exec",
       "read line; echo \"started $line\" >&2; read g < '" + Gate + "'; echo \"answered $line\""},
      "100");
  auto Started = [&](size_t N) {
    return Server->WaitFor(
        [N](const std::string&, const std::string& E) { return Count(E, "\nstarted ") >= N; });
  };
  auto Request = [&](const std::string& Priority, const std::string& Text) {
    return Start("request",
                 {"--dir", Exchange.Path(), "--priority", Priority, "--timeout", "60000", Text});
  };

  auto A = Request("1", "a");
  ASSERT_TRUE(Started(1));  // the server is busy with a
  auto B = Request("3", "b");
  auto C = Request("2", "c");
  auto D = Request("1", "d");
  ASSERT_TRUE(WaitUntil([&] { return FindFiles(Exchange.Path(), "*.REQ").size() == 3; }));
  Release(1);
  ASSERT_TRUE(Started(2));  // busy with d; b and c were taken with it and wait
  Server->Signal(SIGINT);
  Release(3);

  EXPECT_EQ(Server->Wait(), 0) << Server->Err();
  const std::pair<TToolProcess*, std::string> Requests[] = {
      {A.get(), "a"}, {B.get(), "b"}, {C.get(), "c"}, {D.get(), "d"}};
  for (const auto& [P, Text] : Requests) {
    EXPECT_EQ(P->Wait(), 0) << Text << ": " << P->Err();
    P->WaitOutputEnd();
    EXPECT_EQ(P->Out(), "answered " + Text + "\n");
  }
  ::close(GateFd);
  const std::string Log = Server->Err();
  std::vector<size_t> At = {Log.find("started a"), Log.find("started d"), Log.find("stopping"),
                            Log.find("started c"), Log.find("started b"), Log.find("stopped")};
  EXPECT_TRUE(std::is_sorted(At.begin(), At.end()) && At.back() != std::string::npos) << Log;
#endif
}

// --- The version ------------------------------------------------------------------------

TEST(ToolVersion, OneVersionInTheMacrosTheLibraryAndTheTool) {
  const std::string FromNumbers = std::to_string(KIVTRANS2_VERSION_MAJOR) + "." +
                                  std::to_string(KIVTRANS2_VERSION_MINOR) + "." +
                                  std::to_string(KIVTRANS2_VERSION_PATCH);
  EXPECT_EQ(FromNumbers, KIVTRANS2_VERSION_STRING);
  EXPECT_STREQ(Version(), KIVTRANS2_VERSION_STRING);
  TToolRun R = RunToEnd(kTool, {"--version"});
  EXPECT_EQ(R.Status, 0) << R.Err;
  EXPECT_EQ(R.Out, std::string("kivtrans2 ") + KIVTRANS2_VERSION_STRING + "\n");
}

// --- The example programs ------------------------------------------------------------------

std::string ReadWholeFile(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

// The README shows whole programs; each code block that begins with a
// comment naming a file of examples/ must be that file, byte for byte.
TEST(Examples, TheReadmesProgramsAreTheExampleFiles) {
  const std::string Root = KIVTRANS2_SOURCE_DIR;
  std::istringstream Readme(ReadWholeFile(Root + "/README.md"));
  std::map<std::string, std::string> Blocks;  // file -> the block's text
  std::string Line, Block, File;
  bool InBlock = false;
  while (std::getline(Readme, Line)) {
    if (Line.rfind("```", 0) == 0) {
      if (InBlock && !File.empty()) Blocks[File] = Block;
      InBlock = !InBlock;
      Block.clear();
      File.clear();
      continue;
    }
    if (!InBlock) continue;
    if (Block.empty()) {
      for (const char* Comment : {"// examples/", "# examples/"}) {
        const std::string Prefix = Comment;
        if (Line.rfind(Prefix, 0) == 0)
          File =
              Line.substr(Prefix.size() - 9, Line.find(' ', Prefix.size()) - (Prefix.size() - 9));
      }
    }
    Block += Line + "\n";
  }
  for (const char* Expected : {"examples/hello/hello_server.cpp", "examples/hello/hello_client.cpp",
                               "examples/hello/CMakeLists.txt"})
    EXPECT_EQ(Blocks.count(Expected), 1u) << Expected << " is not shown in README.md";
  for (const auto& [Path, Text] : Blocks) {
    SCOPED_TRACE(Path);
    EXPECT_EQ(Text, ReadWholeFile(Root + "/" + Path));
  }
}

TEST(Examples, TheReadmesServerAndClientExchangeAndEndCleanly) {
  const std::string Port = std::to_string(FreePort());
  TToolProcess Server(KIVTRANS2_HELLO_SERVER, {Port});
  ASSERT_TRUE(Server.WaitForOut("serving port " + Port + ";")) << Server.Err();

  TToolRun R = RunToEnd(KIVTRANS2_HELLO_CLIENT, {Port, "you", "and me"});
  EXPECT_EQ(R.Status, 0) << R.Err;
  EXPECT_EQ(R.Out, "hello, you\nhello, and me\n");
  R = RunToEnd(KIVTRANS2_HELLO_CLIENT, {Port});
  EXPECT_EQ(R.Status, 0) << R.Err;
  EXPECT_EQ(R.Out, "hello, world\n");

  // Nothing listens: the client says where it tried, and ends.
  const std::string Closed = std::to_string(FreePort());
  R = RunToEnd(KIVTRANS2_HELLO_CLIENT, {Closed});
  EXPECT_EQ(R.Status, 5);
  EXPECT_NE(R.Err.find("no server on 127.0.0.1:" + Closed + ": "), std::string::npos) << R.Err;

  // A second server on the same port and key gives up its start.
  R = RunToEnd(KIVTRANS2_HELLO_SERVER, {Port});
  EXPECT_EQ(R.Status, 3) << R.Err;

#if !defined(_WIN32)
  // (A headless Windows cannot send the example its Ctrl-C.)
  Server.Signal(SIGINT);
  EXPECT_EQ(Server.Wait(), 0) << Server.Err();
  EXPECT_TRUE(Server.WaitForOut("stopped\n"));
#endif
}

TEST(Examples, ClientAndServerExchangeInTheirOwnEventLoops) {
#if defined(_WIN32)
  GTEST_SKIP() << "these examples' event loops poll a descriptor: they are POSIX programs";
#else
  const std::string Port = std::to_string(FreePort());
  TToolProcess Server(KIVTRANS2_EXAMPLE_SERVER, {Port}, "", /*KeepStdinOpen=*/true);
  ASSERT_TRUE(Server.WaitForOut("serving on port " + Port)) << Server.Err();
  TToolRun R = RunToEnd(KIVTRANS2_EXAMPLE_CLIENT, {Port, "abc", "x y"});
  EXPECT_EQ(R.Status, 0) << R.Err;
  EXPECT_NE(R.Out.find("answer: ABC\nanswer: X Y\nanswered after"), std::string::npos) << R.Out;
  Server.CloseStdin();
  EXPECT_EQ(Server.Wait(), 0);
  EXPECT_TRUE(Server.WaitForOut("request of priority 1 with 2 lines\n"));
  EXPECT_TRUE(Server.WaitForOut("stopped\n"));
#endif
}

// A server on a machine whose only interface is loopback starts without
// --broadcast (its search cannot leave the machine) and serves local clients.
TEST(ToolServe, StartsWithoutANetworkAndAnswersALocalRequest) {
  for (const TInterfaceAddress& I : LocalInterfaces())
    if (!I.Loopback) GTEST_SKIP() << "needs a namespace whose only interface is loopback";
  const int Port = FreePort();
  TToolProcess Server(
      kTool, {"serve", "--port", std::to_string(Port), "--seek-timeout", "50", "--interval", "5"});
  ASSERT_TRUE(Server.WaitForOut("ready port=" + std::to_string(Port) + "\n")) << Server.Err();
  TToolRun R = RunTool("request", {"--port", std::to_string(Port), "hello"});
  EXPECT_EQ(R.Status, 0) << R.Err;
  EXPECT_NE(R.Out.find("hello"), std::string::npos) << R.Out;
}

// A plain blocking TCP client socket to 127.0.0.1, apart from the library.
#if defined(_WIN32)
using TSocket = SOCKET;
constexpr TSocket kNoSocket = INVALID_SOCKET;
TSocket ConnectLoopback(int Port) {
  WSADATA Data;
  if (::WSAStartup(MAKEWORD(2, 2), &Data) != 0) return kNoSocket;
  TSocket Fd = ::socket(AF_INET, SOCK_STREAM, 0);
#else
using TSocket = int;
constexpr TSocket kNoSocket = -1;
TSocket ConnectLoopback(int Port) {
  TSocket Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
  sockaddr_in To{};
  To.sin_family = AF_INET;
  To.sin_port = htons(static_cast<uint16_t>(Port));
  To.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(Fd, reinterpret_cast<sockaddr*>(&To), sizeof To) != 0) return kNoSocket;
  return Fd;
}
#if defined(_WIN32)
int SendSome(TSocket Fd, const char* Data, size_t Size) {
  return ::send(Fd, Data, static_cast<int>(Size), 0);
}
void CloseSocket(TSocket Fd) {
  ::closesocket(Fd);
}
#else
int SendSome(TSocket Fd, const char* Data, size_t Size) {
  return static_cast<int>(::send(Fd, Data, Size, MSG_NOSIGNAL));
}
void CloseSocket(TSocket Fd) {
  ::close(Fd);
}
#endif

// Peers that never read their 8 MiB answers neither delay the next client nor
// keep SIGINT from stopping the server.
TEST(ToolServe, StopsAtOnceWhileClientsAreStuckOnLargeAnswers) {
  const int Port = FreePort();
  auto Server = StartServer({"--port", std::to_string(Port)});
  std::string Request = "@request\r\n@cod 1\r\n@prior1\r\n";
  const std::string Line = "\xD7" + std::string(1023, 'b') + "\r\n";
  for (int I = 0; I < 8 * 1024; ++I) Request += Line;
  Request += "@end\r\n";
  std::vector<TSocket> Stuck;
  for (int I = 0; I < 3; ++I) {
    TSocket Fd = ConnectLoopback(Port);
    ASSERT_NE(Fd, kNoSocket);
    for (size_t Done = 0; Done < Request.size();) {
      const int N = SendSome(Fd, Request.data() + Done, Request.size() - Done);
      ASSERT_GT(N, 0);
      Done += static_cast<size_t>(N);
    }
    Stuck.push_back(Fd);  // and never read
  }
  ASSERT_TRUE(Server->WaitFor(
      [](const std::string&, const std::string& E) { return Count(E, "served ") == 3; }));
  const auto Start = std::chrono::steady_clock::now();
  TToolRun R = RunTool("request", {"--port", std::to_string(Port), "quick"});
  EXPECT_EQ(R.Status, 0) << R.Err;
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(1));
  const auto Stop = std::chrono::steady_clock::now();
  Server->Signal(SIGINT);
  EXPECT_EQ(Server->Wait(5000), 0) << Server->Err();
  const auto Took = std::chrono::steady_clock::now() - Stop;
  EXPECT_LT(Took, std::chrono::seconds(2));
  std::printf(
      "[ figures ] stopped %lld ms after SIGINT\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Took).count()));
  for (TSocket Fd : Stuck) CloseSocket(Fd);
}

}  // namespace
}  // namespace KivTrans2
