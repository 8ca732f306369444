// `kivtrans2 serve`: a TKivServer that answers each request by echoing it or by
// running a shell command, and logs what it serves.

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include <KivTrans2/KivTrans2.h>
#include "args.h"
#include "commands.h"
#include "free_port.h"
#include "main_loop.h"
#include "shell_command.h"
#include "text.h"

namespace KivTrans2::Tool {

namespace {

const char kUsage[] =
    R"(Usage: kivtrans2 serve [OPTIONS]

Runs a KivTrans2 server until SIGINT or SIGTERM, which stop it after it has
answered every queued request (exit status 0). Prints "ready port=P" (TCP) or
"ready" (FS mode) on stdout once it serves. Requests are answered one per tick,
most urgent priority first.

Transport (TCP by default):
  --port P          TCP port, also the UDP port of discovery (default 2000);
                    0: a port that is free for both, named in the ready line
  --key K           key under which `kivtrans2 seek` finds it (default empty)
  --seek-timeout MS how long the start waits for other servers to report
                    (default 1000)
  --dir DIR         FS mode: serve the request files in directory DIR instead
                    (DIR is cleaned of exchange files: *.REQ *.RE1 *.ANS *.AN1
                    *.AN2 *.NET *.LOG; the log names those removed)
Answers:
  --echo            answer each request with its own lines (the default)
  --exec CMD        run CMD through /bin/sh for each request: the request's
                    lines on its stdin, its stdout lines are the answer, its
                    exit status is logged (the control line that closes a list
                    is the line "@cs-end", both ways). When it exits with a
                    status N other than 0 the answer ends with the lines
                    "@cs-end" (control) and "@exit N", which make `kivtrans2
                    request` exit with status 8
Dispatch:
  --priorities N    number of priorities, 1 to 9 (default 3)
  --interval MS     tick interval (default 25; 0: as often as the main loop
                    allows, which keeps a core busy)
  --wake            no tick while nothing is queued: a request that arrives at
                    an idle server is answered at once, ticks still stay
                    --interval apart (for low latency with --interval 1)
Other:
  --broadcast ADDR  where discovery broadcasts go (default: the local networks')

Log (stderr), one line each:
  served priority=P code=C lines=N queued=Q answer=A [exit=S]
      Q: time from queuing to the answer's start; A: time taken by the
      answer; S: the exit status of CMD
  notification data="..."
  other server ip=... name=... key="..."
  removed at start: N files "NAME" ...   (FS mode, when the start cleaned DIR)

Exit status: 0 stopped by a signal, 1 could not start (port taken, unusable
directory; the message names which), 2 bad arguments, 3 another server with
the same key runs on this machine.
)";

// The monotonic clock TRequest::QueuedAt is read from, in milliseconds.
int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Answers every entry as it came: data entries and empty entries as data
// lines, "@cs-end" (and, in FS mode, any control line of the client's own) as
// control lines, so lists and multi-line blocks round-trip.
void Echo(TRequest& Request) {
  while (!Request.IsEOF()) {
    const std::string Entry = Request.Lines[static_cast<size_t>(Request.Cursor)];
    const std::string Text = Request.ReadLine();
    // ReadLine drops a data entry's marker and returns any other entry as it
    // stands, so a data entry is the one whose text came out shorter.
    if (Text.size() < Entry.size() || Entry.empty())
      Request.WriteLine(Text);
    else
      Request.WriteControlLine(Text);
  }
}

// Answers with the stdout of Command run on the request's lines; returns its
// exit status.
int AnswerWithCommand(TRequest& Request, const std::string& Command, bool FSMode) {
  std::string Input;
  while (!Request.IsEOF()) {
    Input += Request.ReadLine();
    Input += '\n';
  }
  TShellResult Result = RunShellCommand(Command, Input);
  // An exchange file also ends a line at a lone CR; over TCP only LF does.
  const std::vector<std::string> Lines =
      FSMode ? SplitAtAnyLineBreak(Result.Output) : SplitAtLineFeeds(Result.Output);
  for (const std::string& Line : Lines) {
    if (Line == "@cs-end")
      Request.WriteControlLine(Line);
    else
      Request.WriteLine(Line);
  }
  // The trailer that tells the command's failure, and that keeps output which
  // ends like one from being taken for one.
  const size_t N = Lines.size();
  const bool EndsLikeTrailer =
      N >= 2 && Lines[N - 2] == kExitTrailerControl && ExitTrailerStatus(Lines[N - 1]);
  if (Result.Status != 0 || EndsLikeTrailer) {
    Request.WriteControlLine(kExitTrailerControl);
    Request.WriteLine(kExitTrailerPrefix + std::to_string(Result.Status));
  }
  return Result.Status;
}

// The names of the files in Dir; empty when it cannot be read.
std::set<std::string> FileNames(const std::string& Dir) {
  std::set<std::string> Names;
  std::error_code Error;
  for (const auto& Entry : std::filesystem::directory_iterator(Dir, Error))
    Names.insert(Entry.path().filename().string());
  return Names;
}

// Logs which of the files named Before the start has removed from Dir.
void LogRemovedAtStart(const std::string& Dir, const std::set<std::string>& Before) {
  const std::set<std::string> After = FileNames(Dir);
  std::vector<std::string> Removed;
  for (const std::string& Name : Before)
    if (After.count(Name) == 0) Removed.push_back(Name);
  if (Removed.empty()) return;
  constexpr size_t kNamed = 20;  // one log line: the first names and a count
  std::string Line = "removed at start: " + std::to_string(Removed.size()) + " file" +
                     (Removed.size() == 1 ? "" : "s");
  for (size_t I = 0; I < Removed.size() && I < kNamed; ++I) Line += " " + Quoted(Removed[I]);
  if (Removed.size() > kNamed) Line += " and " + std::to_string(Removed.size() - kNamed) + " more";
  WriteLogLine(Line);
}

int RunServe(const std::vector<std::string>& Words) {
  const TArgs Args = TArgs::Parse(Words, {{"port", true},
                                          {"key", true},
                                          {"seek-timeout", true},
                                          {"dir", true},
                                          {"echo", false},
                                          {"exec", true},
                                          {"priorities", true},
                                          {"interval", true},
                                          {"wake", false},
                                          {"broadcast", true}});
  if (!Args.Operands().empty())
    throw TUsageError("unexpected argument \"" + Args.Operands().front() + "\"");
  const bool FSMode = Args.Has("dir");
  const std::string Dir = Args.Text("dir");
  if (FSMode) {
    if (Dir.empty()) throw TUsageError("--dir needs a directory");
    for (const char* Name : {"port", "key", "seek-timeout"})
      if (Args.Has(Name))
        throw TUsageError(std::string("--") + Name + " does not apply in FS mode (--dir)");
  }
  if (Args.Has("echo") && Args.Has("exec"))
    throw TUsageError("--echo and --exec exclude each other");
  const bool Exec = Args.Has("exec");
  const std::string Command = Args.Text("exec");
  if (Exec && Command.empty()) throw TUsageError("--exec needs a command");
  const int RequestedPort = Args.Number("port", kDefaultPort, 0, 65535);
  const std::string Key = Args.Text("key");
  const int SeekTimeout = Args.Number("seek-timeout", kSeekOtherTimeoutMs, 1, 60000);
  const int Priorities = Args.Number("priorities", kDefaultMaxPriorities, 1, 9);
  const int Interval = Args.Number("interval", static_cast<int>(kDefaultInterval), 0, 3600000);
  ApplyBroadcastOption(Args);
  if (FSMode) {
    const std::string Problem = DirectoryProblem(Dir);
    if (!Problem.empty()) {
      PrintError("serve", Problem);
      return kExitFailure;
    }
  }

  // Everything the server's handlers use outlives the server.
  TStopSignals Stop;
  TOwnerComponent Form;
  auto* Server = new TKivServer(&Form);
  Server->SetName("kivtrans2");
  Server->SetMaxPriorities(Priorities);
  Server->SetInterval(static_cast<uint32_t>(Interval));
  Server->SetWakeOnRequest(Args.Has("wake"));
  if (FSMode) {
    Server->SetUseTCP(false);
    Server->SetServerDir(Dir);
  } else {
    Server->SetSeekKey(Key);
    Server->SetSeekOtherTimeout(SeekTimeout);
  }

  Server->OnRequest = [&](TKivServer*, TRequest* Request) {
    const int64_t Start = NowMs();
    const int64_t Queued = Start - Request->QueuedAt;
    std::string Entry = "served priority=" + std::to_string(Request->Priority) +
                        " code=" + (FSMode ? "-" : std::to_string(Request->Code)) +
                        " lines=" + std::to_string(Request->Lines.size()) +
                        " queued=" + std::to_string(Queued) + "ms";
    try {
      int Status = 0;
      if (Exec)
        Status = AnswerWithCommand(*Request, Command, FSMode);
      else
        Echo(*Request);
      Entry += " answer=" + std::to_string(NowMs() - Start) + "ms";
      if (Exec) Entry += " exit=" + std::to_string(Status);
      WriteLogLine(Entry);
    } catch (const std::exception& E) {
      // The library cuts the answer short (TCP) or drops it (FS).
      WriteLogLine(Entry + " failed: " + E.what());
      throw;
    }
  };
  Server->OnNotificationReceived = [](TKivServer*, const std::string& Data) {
    WriteLogLine("notification data=" + Quoted(Data));
  };
  Server->OnOtherServerFound = [](TKivServer*, const auto& Others, bool&) {
    for (const auto& Other : Others)
      WriteLogLine("other server ip=" + Other->IP + " name=" + Other->Name +
                   " key=" + Quoted(Other->SeekKey));
  };

  // With --port 0 a port taken between FindFreePort and the bind makes the
  // start try another one.
  int Port = RequestedPort;
  const std::set<std::string> FilesBefore = FSMode ? FileNames(Dir) : std::set<std::string>();
  for (int Attempt = 1;; ++Attempt) {
    try {
      if (!FSMode) {
        Port = RequestedPort != 0 ? RequestedPort : FindFreePort();
        Server->SetPort(Port);
      }
      if (!Server->Activate()) {
        PrintError("serve", "another server with key " + Quoted(Key) +
                                " runs on this machine (port " + std::to_string(Port) + ")");
        return kExitServerExists;
      }
      break;
    } catch (const EKivServerError& E) {
      if (!FSMode && RequestedPort == 0 && Attempt < 10) continue;
      PrintError("serve", "cannot listen on port " + std::to_string(Port) +
                              " (all interfaces): " + E.Message());
      return kExitFailure;
    } catch (const Exception& E) {
      PrintError("serve", (FSMode ? "cannot serve directory " + Quoted(Dir)
                                  : "cannot start on port " + std::to_string(Port)) +
                              ": " + E.Message());
      return kExitFailure;
    }
  }
  if (FSMode) LogRemovedAtStart(Dir, FilesBefore);
  WriteLogLine((FSMode ? "serving directory " + Quoted(Dir)
                       : "serving TCP port " + std::to_string(Port) + " key " + Quoted(Key)) +
               " priorities=" + std::to_string(Priorities) + (Args.Has("wake") ? " wake" : "") +
               (Exec ? " exec " + Quoted(Command) : " echo"));
  std::fputs(FSMode ? "ready\n" : ("ready port=" + std::to_string(Port) + "\n").c_str(), stdout);
  std::fflush(stdout);

  RunMainLoop([] { return false; }, &Stop);

  int Queued = 0;
  for (int P = 1; P <= Priorities; ++P) Queued += Server->QueueCount(P);
  WriteLogLine("stopping, answering " + std::to_string(Queued) + " queued request" +
               (Queued == 1 ? "" : "s"));
  try {
    Server->DeActivate();
  } catch (const Exception& E) {
    // A request that failed during the drain (logged with it); the server has
    // stopped all the same.
    WriteLogLine("error while stopping: " + E.Message());
  }
  WriteLogLine("stopped");
  return kExitOk;
}

}  // namespace

const TCommand kServeCommand = {"serve", "run a server that echoes requests or runs a command",
                                kUsage, RunServe};

}  // namespace KivTrans2::Tool
