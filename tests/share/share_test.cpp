// The file exchange on a real network file system: the shared directory is
// served by an SFTP server of the test's own on loopback and mounted with
// sshfs several times, as machines on a network see it. The server works on
// one mount, the clients on others: with default options (sshfs caches
// directory listings), without caching, without hard links, and with the
// kernel caching attributes and look-ups (missing names included) for 30 s,
// as NFS clients do.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "KivTrans2/client/kiv_client.h"
#include "KivTrans2/client/kiv_connection.h"
#include "KivTrans2/host/files.h"
#include "KivTrans2/host/share_fs.h"
#include "KivTrans2/host/sysutils.h"
#include "KivTrans2/host/thread.h"
#include "KivTrans2/message/exchange_files.h"
#include "KivTrans2/server/kiv_server.h"
#include "support/child_process.h"
#include "support/sshfs_share.h"

namespace KivTrans2 {
namespace {

using TClock = std::chrono::steady_clock;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kQuickRequests = 150;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr int kQuickRequests = 150;
#else
constexpr int kQuickRequests = 500;
#endif
#else
constexpr int kQuickRequests = 500;
#endif

// An FS server in a process of its own, on the directory given, echoing the
// first line of each request. Mode "serve" activates it (and prints "ready",
// or "refused" when Activate gives up); mode "silent" likewise, but it takes
// requests without ever answering them; mode "rogue" never activates but runs
// the file and dispatch ticks itself, as a second server that started at the
// same moment as the first would. When a file "stop" appears it prints
// "served <requests> twice <answered more than once>" and ends.
KIV_TEST_CHILD(ShareServer) {
  const std::string Dir = Args.at(0);
  const bool Rogue = Args.at(1) == "rogue";
  std::map<std::string, int> Served;
  {
    TKivServer Server(nullptr);
    Server.SetUseTCP(false);
    Server.SetServerDir(Dir);
    Server.SetInterval(1);
    Server.SetWakeOnRequest(!Rogue);
    if (Args.at(1) != "silent")
      Server.OnRequest = [&](TKivServer*, TRequest* R) {
        const std::string Token = R->IsEOF() ? std::string() : R->ReadLine();
        ++Served[Token];
        R->WriteLine(Token);
      };
    if (Rogue) {
      std::printf("ready\n");
    } else if (!Server.Activate()) {
      std::printf("refused\n");
      std::fflush(stdout);
      return 0;
    } else {
      std::printf("ready\n");
    }
    std::fflush(stdout);
    auto Stop = [&] { return FileExists(Dir + "/stop"); };
    while (!Stop()) {
      if (Rogue) {
        Server.ReadFileTimerOnTimer();
        while (!Server.Idle()) Server.TimerOnTimer();
        Sleep(1);
      } else {
        ProcessMessagesUntil(Stop, 200);
      }
    }
    if (!Rogue) Server.DeActivate();
  }
  int Twice = 0;
  int Total = 0;
  for (const auto& [Token, Count] : Served) {
    Total += Count;
    if (Count > 1) ++Twice;
  }
  std::printf("served %d twice %d\n", Total, Twice);
  std::fflush(stdout);
  return 0;
}

// Clients on one or more directories sending Total requests between them,
// each client its next as soon as its previous one has ended. Each request
// carries a token of its own, which the answer must echo.
class TClientLoad {
 public:
  TClientLoad(const std::vector<std::string>& Dirs, int PerDir, int Total) : FTotal(Total) {
    for (const std::string& Dir : Dirs) {
      for (int I = 0; I < PerDir; ++I) {
        auto* Conn = new TKivConnection(&FForm);
        Conn->SetUseTCP(false);
        Conn->SetServerDir(Dir);
        auto* Client = new TKivClient(&FForm);
        Client->SetConnection(Conn);
        auto Token = std::make_shared<std::string>();
        Client->OnRequest = [this, Token](TKivClient* C) {
          *Token = "token " + std::to_string(FSent++);
          C->WriteLine(*Token);
        };
        Client->OnAnswer = [this, Token](TKivClient* C, bool&) {
          if (!C->IsEOF() && C->ReadLine() == *Token && C->IsEOF()) ++Good;
        };
        Client->OnTransEnd = [this](TKivClient* C, bool Success) {
          ++Ended;
          if (!Success) ++Failed;
          if (FSent < FTotal) C->Request();
        };
        FClients.push_back(Client);
      }
    }
  }
  // Starts every client and waits until all requests have ended.
  bool Run(int TimeoutMs) {
    for (TKivClient* C : FClients)
      if (FSent < FTotal) C->Request();
    return ProcessMessagesUntil([&] { return Ended >= FTotal; }, TimeoutMs);
  }

  int Good = 0, Ended = 0, Failed = 0;

 private:
  int FTotal;
  int FSent = 0;
  TOwnerComponent FForm;
  std::vector<TKivClient*> FClients;
};

class ShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string Why;
    Share = Testing::TSshfsShare::Create(
        {{"server", {}},
         {"client", {}},
         {"nocache", {"cache=no"}},
         {"nolink", {"disable_hardlink"}},
         {"nfslike", {"attr_timeout=30", "entry_timeout=30", "negative_timeout=30"}}},
        Why);
    if (!Share) GTEST_SKIP() << "no sshfs share here: " << Why;
  }

  std::string At(const std::string& Mount) const { return Share->Mount(Mount); }

  // Ends a ShareServer child and returns its "served ..." line.
  static std::string StopServer(Testing::TChildProcess& Child, const std::string& StopDir) {
    TTextFileWriter(StopDir + "/stop").Close();
    std::string Line;
    for (int I = 0; I < 3 && Line.rfind("served", 0) != 0; ++I) Line = Child.ReadLine(30000);
    EXPECT_EQ(Child.Wait(30000), 0);
    return Line;
  }

  std::unique_ptr<Testing::TSshfsShare> Share;
};

TEST_F(ShareTest, TheMountsAreANetworkFileSystemThatCachesListings) {
  EXPECT_FALSE(IsLocalFileSystem(At("client")));
  EXPECT_TRUE(IsLocalFileSystem(Share->Dir()));
  // What the exchange has to get past: a listing from the cache misses a file
  // another mount has written, until the directory is refreshed.
  EXPECT_TRUE(FindFiles(At("client"), "*").empty());
  TTextFileWriter(At("server") + "/A0000001.REQ").Close();
  EXPECT_TRUE(FileExists(At("client") + "/A0000001.REQ"));
  ASSERT_TRUE(RefreshDirectory(At("client")));
  EXPECT_EQ(FindFiles(At("client"), "*"), (std::vector<std::string>{"A0000001.REQ"}));
}

TEST_F(ShareTest, RequestsAfterIdlePausesAreAnsweredFromTheOtherMount) {
  TKivServer Server(nullptr);
  Server.SetUseTCP(false);
  Server.SetServerDir(At("server"));
  Server.OnRequest = [](TKivServer*, TRequest* R) { R->WriteLine("echo " + R->ReadLine()); };
  ASSERT_TRUE(Server.Activate());
  TOwnerComponent Form;
  auto* Conn = new TKivConnection(&Form);
  Conn->SetUseTCP(false);
  Conn->SetServerDir(At("client"));
  auto* Client = new TKivClient(&Form);
  Client->SetConnection(Conn);
  int Sent = 0, Good = 0, Ended = 0;
  Client->OnRequest = [&](TKivClient* C) { C->WriteLine(std::to_string(Sent)); };
  Client->OnAnswer = [&](TKivClient* C, bool&) {
    if (C->ReadLine() == "echo " + std::to_string(Sent)) ++Good;
  };
  Client->OnTransEnd = [&](TKivClient*, bool) { ++Ended; };
  std::mt19937 Random(16);
  for (Sent = 0; Sent < 8; ++Sent) {
    // The server idles meanwhile: its cached listing goes stale.
    ProcessMessagesUntil([] { return false; }, std::uniform_int_distribution(100, 300)(Random));
    Client->Request();
    // Within one answer window, not by a give-up or a window later.
    ASSERT_TRUE(ProcessMessagesUntil([&] { return Ended == Sent + 1; }, 7000)) << Sent;
  }
  EXPECT_EQ(Good, 8);
}

TEST_F(ShareTest, QuickRequestsFromTwoMountsAreEachAnsweredOnce) {
  Testing::TChildProcess Server("ShareServer", {At("server"), "serve"});
  ASSERT_EQ(Server.ReadLine(30000), "ready");
  {
    TClientLoad Load({At("client"), At("nocache")}, 4, kQuickRequests);
    ASSERT_TRUE(Load.Run(240000));
    EXPECT_EQ(Load.Good, kQuickRequests);
    EXPECT_EQ(Load.Failed, 0);
  }
  EXPECT_EQ(StopServer(Server, At("server")),
            "served " + std::to_string(kQuickRequests) + " twice 0");
}

TEST_F(ShareTest, AMountThatCachesAttributesAndMissingNamesIsServed) {
  Testing::TChildProcess Server("ShareServer", {At("server"), "serve"});
  ASSERT_EQ(Server.ReadLine(30000), "ready");
  {
    // Each client looks for its answer before the answer exists.
    TClientLoad Load({At("nfslike")}, 2, 20);
    ASSERT_TRUE(Load.Run(60000));
    EXPECT_EQ(Load.Good, 20);
  }
  EXPECT_EQ(StopServer(Server, At("server")), "served 20 twice 0");
}

TEST_F(ShareTest, ALiveServerKeepsItsClientsWaitingThroughAttributeCaches) {
  Testing::TChildProcess Server("ShareServer", {At("server"), "silent"});
  ASSERT_EQ(Server.ReadLine(30000), "ready");
  TOwnerComponent Form;
  auto* Conn = new TKivConnection(&Form);
  Conn->SetUseTCP(false);
  Conn->SetServerDir(At("nfslike"));
  Conn->SetAnswerTimeout(2500);
  auto* Client = new TKivClient(&Form);
  Client->SetConnection(Conn);
  std::vector<bool> Coming;
  Client->OnTimeOut = [&](TKivClient*, bool&, bool IsComing) { Coming.push_back(IsComing); };
  Client->Request();
  // Beyond the three windows in which a dead server's client gives up.
  ASSERT_TRUE(ProcessMessagesUntil([&] { return Coming.size() >= 5; }, 30000));
  EXPECT_EQ(Coming, std::vector<bool>(Coming.size(), true));
  Client->OnTimeOut = nullptr;
  StopServer(Server, At("server"));
}

TEST_F(ShareTest, AMountWithoutHardLinksIsServed) {
  Testing::TChildProcess Server("ShareServer", {At("server"), "serve"});
  ASSERT_EQ(Server.ReadLine(30000), "ready");
  {
    TClientLoad Load({At("nolink")}, 4, 60);
    ASSERT_TRUE(Load.Run(120000));
    EXPECT_EQ(Load.Good, 60);
  }
  EXPECT_EQ(StopServer(Server, At("server")), "served 60 twice 0");
}

TEST_F(ShareTest, TwoServersTakingTheSameFilesAnswerEachRequestOnce) {
  // Both take requests from the directory at full speed, one through
  // another mount: only the one that removes a request file serves it.
  Testing::TChildProcess First("ShareServer", {At("server"), "serve"});
  ASSERT_EQ(First.ReadLine(30000), "ready");
  Testing::TChildProcess Second("ShareServer", {At("nocache"), "rogue"});
  ASSERT_EQ(Second.ReadLine(30000), "ready");
  const int Total = kQuickRequests / 2;
  {
    TClientLoad Load({At("client")}, 6, Total);
    ASSERT_TRUE(Load.Run(240000));
    EXPECT_EQ(Load.Good, Total);
  }
  const std::string A = StopServer(First, At("server"));
  const std::string B = StopServer(Second, At("nocache"));
  int ServedA = -1, TwiceA = -1, ServedB = -1, TwiceB = -1;
  ASSERT_EQ(std::sscanf(A.c_str(), "served %d twice %d", &ServedA, &TwiceA), 2) << A;
  ASSERT_EQ(std::sscanf(B.c_str(), "served %d twice %d", &ServedB, &TwiceB), 2) << B;
  EXPECT_EQ(ServedA + ServedB, Total);  // no request answered by both
  EXPECT_EQ(TwiceA + TwiceB, 0);
}

TEST_F(ShareTest, ASecondServerDoesNotStartAndTheFirstKeepsTheDirectory) {
  Testing::TChildProcess First("ShareServer", {At("server"), "serve"});
  ASSERT_EQ(First.ReadLine(30000), "ready");
  {
    TKivServer Second(nullptr);
    Second.SetUseTCP(false);
    Second.SetServerDir(At("nocache"));
    EXPECT_FALSE(Second.Activate());
    Second.DeActivate();
  }  // neither its stop nor its end takes the first server's marker
  EXPECT_TRUE(FileExists(At("client") + "/" + kMarkerFileName));
  Testing::TChildProcess Third("ShareServer", {At("client"), "serve"});
  EXPECT_EQ(Third.ReadLine(30000), "refused");
  {
    TClientLoad Load({At("client")}, 2, 20);
    ASSERT_TRUE(Load.Run(60000));
    EXPECT_EQ(Load.Good, 20);
  }
  EXPECT_EQ(StopServer(First, At("server")), "served 20 twice 0");
}

TEST_F(ShareTest, TheClientOfAKilledServerGivesUpWithinThreeWindows) {
  Testing::TChildProcess Server("ShareServer", {At("server"), "serve"});
  ASSERT_EQ(Server.ReadLine(30000), "ready");
  Server.Signal(SIGKILL);
  Server.Wait();
  ASSERT_TRUE(FileExists(At("client") + "/" + kMarkerFileName));  // left behind
  constexpr int kWindowMs = 2500;
  TOwnerComponent Form;
  auto* Conn = new TKivConnection(&Form);
  Conn->SetUseTCP(false);
  Conn->SetServerDir(At("client"));
  Conn->SetAnswerTimeout(kWindowMs);
  auto* Client = new TKivClient(&Form);
  Client->SetConnection(Conn);
  std::vector<bool> Ends;  // no OnTimeOut handler: the library decides
  Client->OnTransEnd = [&](TKivClient*, bool Success) { Ends.push_back(Success); };
  const auto Start = TClock::now();
  Client->Request();
  ASSERT_TRUE(ProcessMessagesUntil([&] { return !Ends.empty(); }, 6 * kWindowMs));
  const auto Ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - Start).count();
  EXPECT_EQ(Ends, (std::vector<bool>{false}));
  EXPECT_GE(Ms, 2 * kWindowMs);  // the marker counted as present at first
  EXPECT_LE(Ms, 3 * kWindowMs + 1500);
  EXPECT_TRUE(FindFiles(Share->Dir(), "*.REQ").empty());  // its request went with it
}

TEST_F(ShareTest, AnAnswerNobodyCollectsIsRemovedByTheRunningServer) {
  TKivServer Server(nullptr);
  Server.SetUseTCP(false);
  Server.SetServerDir(At("server"));
  Server.SetStaleFileAge(500);
  ASSERT_TRUE(Server.Activate());
  // A client that gave up or died: its answer, a request it was writing.
  TTextFileWriter(At("client") + "/A0000001.ANS").Close();
  TTextFileWriter(At("client") + "/B0000002.RE1").Close();
  EXPECT_TRUE(
      ProcessMessagesUntil([&] { return FindFiles(Share->Dir(), "*").size() == 1; }, 10000));
  EXPECT_EQ(FindFiles(Share->Dir(), "*"), (std::vector<std::string>{kMarkerFileName}));
}

}  // namespace
}  // namespace KivTrans2
