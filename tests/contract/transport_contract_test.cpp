// What a client and a server promise each other whichever way the exchange
// goes: every test here runs over TCP and over a shared directory (FS).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "KivTrans2/client/kiv_client.h"
#include "KivTrans2/client/kiv_connection.h"
#include "KivTrans2/host/files.h"
#include "KivTrans2/host/main_thread.h"
#include "KivTrans2/message/exchange_files.h"
#include "KivTrans2/message/kiv_errors.h"
#include "KivTrans2/message/line_codec.h"
#include "KivTrans2/server/kiv_server.h"
#include "support/client_fixture.h"
#include "support/echo_server.h"
#include "support/net_support.h"
#include "support/temp_dir.h"

namespace KivTrans2 {
namespace {

using Lines = std::vector<std::string>;

enum class TTransport { TCP, FS };

// A server's dispatch Interval while it holds its requests unanswered.
constexpr uint32_t kHoldMs = 600000;
// The answer window of the tests that wait for a give-up.
constexpr int kShortWindowMs = 200;

class TransportContractTest : public Testing::TClientFixture,
                              public ::testing::WithParamInterface<TTransport> {
 protected:
  void SetUp() override {
    TClientFixture::SetUp();
    ServerDir = Dir.File("x.dir");  // a dot in the directory's name
    std::filesystem::create_directory(ServerDir);
    Use(Conn);
  }

  bool UseTCP() const { return GetParam() == TTransport::TCP; }

  // Points a connection at the server of the transport under test.
  void Use(TKivConnection* C) {
    if (UseTCP()) {
      C->SetHost("127.0.0.1");
      if (Server) C->SetPort(Server->Port());
    } else {
      C->SetUseTCP(false);
      C->SetServerDir(ServerDir);
    }
  }

  // A client on a connection of its own.
  TKivClient* MakeClientOnOwnConnection(const std::string& Name) {
    auto* C = new TKivConnection(&Form);
    C->SetName(Name + "Connection");
    Use(C);
    TKivClient* Made = MakeClient(Name);
    Made->SetConnection(C);
    return Made;
  }

  // An in-process server that answers each request with its entries as
  // ReadLine gives them, then a control line "@cs-end"; holding, it queues
  // requests and answers none until Release.
  void StartServer(bool Hold = false) {
    Server = std::make_unique<TKivServer>(nullptr);
    Server->SetInterval(Hold ? kHoldMs : 1);
    if (UseTCP()) {
      Server->SetPort(Testing::FreePort());
      Server->SetSeekOtherTimeout(50);
    } else {
      Server->SetUseTCP(false);
      Server->SetServerDir(ServerDir);
    }
    Server->OnRequest = [this](TKivServer*, TRequest* R) {
      ServedPriorities.push_back(R->Priority);
      while (!R->IsEOF()) R->WriteLine(R->ReadLine());
      R->WriteControlLine(kCsEndLine);
    };
    ASSERT_TRUE(Server->Activate());
    for (int I = 0; I < Form.ComponentCount(); ++I)
      if (auto* Connection = dynamic_cast<TKivConnection*>(Form.Components(I))) Use(Connection);
  }
  // The held dispatch timer sleeps out its pause unless asked for a tick, so
  // the release asks for ticks from here on.
  void Release() {
    Server->SetInterval(1);
    Server->SetWakeOnRequest(true);
  }
  void Hold() {
    Server->SetWakeOnRequest(false);
    Server->SetInterval(kHoldMs);
  }

  // Requests that have reached the held server: queued, or (FS) waiting in
  // the directory for the file tick.
  int Arrived() const {
    int Count = 0;
    for (int P = 1; P <= Server->MaxPriorities(); ++P) Count += Server->QueueCount(P);
    if (!UseTCP()) Count += static_cast<int>(FindFiles(ServerDir, RequestFileMask()).size());
    return Count;
  }
  bool WaitArrived(int Count) {
    const bool Done = ProcessMessagesUntil([&] { return Arrived() == Count; }, 10000);
    EXPECT_TRUE(Done) << Arrived() << " of " << Count << " arrived";
    return Done;
  }

  // No server at all: over TCP a peer that takes the request and stays
  // silent, in FS mode a directory without a server's marker.
  void NoServer() {
    if (UseTCP()) {
      Silent = std::make_unique<Testing::TLineServer>();
      Conn->SetPort(Silent->Port());
    }
  }

  // The directory's entries other than the marker, sorted (FS mode).
  Lines ExchangeFilesLeft() const {
    Lines Names;
    for (const std::string& Name : FindFiles(ServerDir, "*"))
      if (Name != kMarkerFileName) Names.push_back(Name);
    std::sort(Names.begin(), Names.end());
    return Names;
  }

  Testing::TTempDir Dir;
  std::string ServerDir;
  std::unique_ptr<TKivServer> Server;
  std::unique_ptr<Testing::TLineServer> Silent;
  std::vector<int> ServedPriorities;
};

INSTANTIATE_TEST_SUITE_P(Transports, TransportContractTest,
                         ::testing::Values(TTransport::TCP, TTransport::FS), [](const auto& Info) {
                           return Info.param == TTransport::TCP ? "TCP" : "FS";
                         });

TEST_P(TransportContractTest, RoundTripDeliversTheAnswerThenTheEndAndFreesTheConnection) {
  StartServer();
  Client->SetPriority(2);
  Client->OnRequest = [](TKivClient* C) {
    C->WriteLine("first");
    C->WriteLine("");
    C->WriteStringList({"x", ""});
    C->WriteMultiLines("AB\r\nC", 2);
  };
  Client->Request();
  EXPECT_TRUE(Conn->Busy());
  ASSERT_TRUE(WaitEvents(2));
  EXPECT_EQ(Events, (Lines{"Client1 answer first", "Client1 end True"}));
  // Every entry came back as it went: the empty text, the list's closing
  // "@cs-end", the multi-line block in chunks with CR LF as 0x01 0x02; the
  // server's control line is kept as it is, its data lines with their marker.
  ASSERT_EQ(Answers.size(), 1u);
  EXPECT_EQ(Answers[0],
            (Lines{"first", "", "x", "", "@cs-end", "AB", "\x01\x02", "C", "@cs-end", "@cs-end"}));
  const std::string M(1, kDataMarker);
  EXPECT_EQ(Client->Answer().Lines, (Lines{M + "first", M, M + "x", M, M + "@cs-end", M + "AB",
                                           M + "\x01\x02", M + "C", M + "@cs-end", "@cs-end"}));
  EXPECT_FALSE(Conn->Busy());
  if (!UseTCP()) {
    EXPECT_TRUE(ExchangeFilesLeft().empty());  // the answer file was collected
  }
  // The answer stays readable after the exchange, and the connection serves
  // the next one.
  EXPECT_EQ(Client->ReadLine(), "first");
  Client->OnRequest = [](TKivClient* C) { C->WriteLine("again"); };
  Client->Request();
  ASSERT_TRUE(WaitEvents(4));
  EXPECT_EQ(Events[2], "Client1 answer again");
  EXPECT_EQ(ServedPriorities, (std::vector<int>{2, 2}));
}

TEST_P(TransportContractTest, AFailingRequestBodyLeavesNothingForTheServer) {
  StartServer();
  Client->OnRequest = [](TKivClient* C) {
    C->WriteLine("half");
    throw std::runtime_error("application failure");
  };
  EXPECT_THROW(Client->Request(), std::runtime_error);
  EXPECT_FALSE(Conn->Busy());
  if (!UseTCP()) {
    EXPECT_TRUE(ExchangeFilesLeft().empty());  // no working file left behind
  }
  Client->OnRequest = [](TKivClient* C) { C->WriteLine("whole"); };
  Client->Request();
  ASSERT_TRUE(WaitEvents(2));
  EXPECT_EQ(Events, (Lines{"Client1 answer whole", "Client1 end True"}));
  EXPECT_EQ(ServedPriorities.size(), 1u);  // the half request never reached the handler
}

TEST_P(TransportContractTest, TheMostUrgentRequestIsServedFirst) {
  StartServer(/*Hold=*/true);
  std::vector<TKivClient*> Clients;
  for (int Priority : {3, 1, 2}) {
    TKivClient* C = MakeClientOnOwnConnection("P" + std::to_string(Priority));
    C->SetPriority(Priority);
    C->OnRequest = [Priority](TKivClient* Sender) { Sender->WriteLine(std::to_string(Priority)); };
    C->Request();
    Clients.push_back(C);
  }
  ASSERT_TRUE(WaitArrived(3));
  EXPECT_TRUE(Events.empty());
  Release();
  ASSERT_TRUE(WaitEvents(6));
  EXPECT_EQ(ServedPriorities, (std::vector<int>{1, 2, 3}));
  // Each client got its own answer (the clients' waits run side by side, so
  // their events may interleave).
  std::sort(Events.begin(), Events.end());
  EXPECT_EQ(Events, (Lines{"P1 answer 1", "P1 end True", "P2 answer 2", "P2 end True",
                           "P3 answer 3", "P3 end True"}));
}

TEST_P(TransportContractTest, WithoutAServerTheClientGivesUpAfterOneWindow) {
  NoServer();
  Conn->SetAnswerTimeout(kShortWindowMs);
  Client->Request();
  EXPECT_TRUE(Conn->Busy());
  ASSERT_TRUE(WaitEvents(2));
  EXPECT_EQ(Events, (Lines{"Client1 timeout True False", "Client1 end False"}));
  EXPECT_FALSE(Conn->Busy());
  // What the give-up leaves: no connection, no request file.
  if (UseTCP()) {
    EXPECT_TRUE(Silent->WaitForClose());
  } else {
    EXPECT_TRUE(ExchangeFilesLeft().empty());
  }
  // A handler that clears the flag gets another window.
  KeepWaiting = 1;
  Client->Request();
  ASSERT_TRUE(WaitEvents(5));
  EXPECT_EQ(
      Lines(Events.begin() + 2, Events.end()),
      (Lines{"Client1 timeout True False", "Client1 timeout True False", "Client1 end False"}));
  if (UseTCP()) {
    EXPECT_TRUE(Silent->WaitForClose(1));
  } else {
    EXPECT_TRUE(ExchangeFilesLeft().empty());
  }
}

TEST_P(TransportContractTest, ABusyConnectionRefusesASecondRequestUntilTheAnswer) {
  StartServer(/*Hold=*/true);
  auto* Client2 = MakeClient("Client2");
  Client->OnRequest = [](TKivClient* C) { C->WriteLine("one"); };
  Client2->OnRequest = [](TKivClient* C) { C->WriteLine("two"); };
  Client->Request();
  try {
    Client2->Request();
    FAIL() << "a second request on a busy connection";
  } catch (const EAlreadyWorking& E) {
    EXPECT_EQ(E.Message(), "Connection \"Connection1\" is in use by client \"Client1\"");
  }
  EXPECT_THROW(Client->Request(), EAlreadyWorking);  // its own holder too
  ASSERT_TRUE(WaitArrived(1));
  Release();
  ASSERT_TRUE(WaitEvents(2));
  EXPECT_EQ(Events, (Lines{"Client1 answer one", "Client1 end True"}));
  Client2->Request();  // free again
  ASSERT_TRUE(WaitEvents(4));
  EXPECT_EQ(Lines(Events.begin() + 2, Events.end()),
            (Lines{"Client2 answer two", "Client2 end True"}));
  EXPECT_EQ(ServedPriorities.size(), 2u);  // the refused requests never went out
}

TEST_P(TransportContractTest, DestroyingTheClientOrTheConnectionDuringTheWaitEndsItSilently) {
  StartServer(/*Hold=*/true);
  Client->OnRequest = [](TKivClient* C) { C->WriteLine("one"); };
  Client->Request();
  ASSERT_TRUE(WaitArrived(1));
  delete Client;  // no event reaches it, the connection is usable again
  EXPECT_TRUE(ProcessMessagesUntil([&] { return !Conn->Busy(); }, 5000));
  auto* Client2 = MakeClient("Client2");
  Client2->OnRequest = [](TKivClient* C) { C->WriteLine("two"); };
  Client2->Request();
  Release();
  ASSERT_TRUE(WaitEvents(2));
  // Its own answer, not the one the destroyed client asked for.
  EXPECT_EQ(Events, (Lines{"Client2 answer two", "Client2 end True"}));
  Hold();
  Client2->Request();
  delete Conn;  // no event, no hang
  EXPECT_EQ(Client2->Connection(), nullptr);
  CheckSynchronize(50);
  EXPECT_EQ(Events.size(), 2u);
  EXPECT_THROW(Client2->Request(), EKivClientError);
}

TEST_P(TransportContractTest, ARequestFromInsideTheEventsOfTheSameConnectionWorks) {
  StartServer();
  auto* Client2 = MakeClient("Client2");
  Client->OnRequest = [](TKivClient* C) { C->WriteLine("one"); };
  Client2->OnRequest = [](TKivClient* C) { C->WriteLine("two"); };
  // Client1's answer asks for Client2's (the connection is free already), and
  // the end of Client2's exchange asks for Client1's once more.
  bool FirstAnswer = true;
  Client->OnAnswer = [&](TKivClient* C, bool&) {
    Events.push_back("Client1 answer " + C->ReadLine());
    if (std::exchange(FirstAnswer, false)) Client2->Request();
  };
  const auto Client2End = Client2->OnTransEnd;
  Client2->OnTransEnd = [&, Client2End](TKivClient* C, bool Success) {
    Client2End(C, Success);
    Client->Request();
  };
  Client->Request();
  ASSERT_TRUE(WaitEvents(6));
  // Each exchange's events went to its own client.
  std::sort(Events.begin(), Events.end());
  EXPECT_EQ(Events, (Lines{"Client1 answer one", "Client1 answer one", "Client1 end True",
                           "Client1 end True", "Client2 answer two", "Client2 end True"}));
  EXPECT_TRUE(ProcessMessagesUntil([&] { return !Conn->Busy(); }, 5000));
  EXPECT_EQ(ServedPriorities.size(), 3u);
}

TEST_P(TransportContractTest, AClientDestroyedInsideItsOwnAnswerGetsNoEndAndFreesTheConnection) {
  StartServer();
  Client->OnRequest = [](TKivClient* C) { C->WriteLine("one"); };
  Client->OnAnswer = [&](TKivClient* C, bool&) {
    Events.push_back("Client1 answer " + C->ReadLine());
    delete C;
  };
  Client->Request();
  ASSERT_TRUE(WaitEvents(1));
  EXPECT_TRUE(ProcessMessagesUntil([&] { return !Conn->Busy(); }, 5000));
  // The next exchange on the connection runs to its end: by then an end meant
  // for the destroyed client would have come.
  auto* Client2 = MakeClient("Client2");
  Client2->OnRequest = [](TKivClient* C) { C->WriteLine("two"); };
  Client2->Request();
  ASSERT_TRUE(WaitEvents(3));
  CheckSynchronize(20);
  EXPECT_EQ(Events, (Lines{"Client1 answer one", "Client2 answer two", "Client2 end True"}));
}

// Counts the calls queued for the main thread, so that a test can let answers
// arrive while the main thread does not run them.
class TQueuedCalls {
 public:
  TQueuedCalls() {
    SetMainThreadWakeHook([this] {
      std::lock_guard<std::mutex> Lock(FLock);
      ++FCount;
      FChanged.notify_all();
    });
  }
  ~TQueuedCalls() { SetMainThreadWakeHook(nullptr); }
  int Count() {
    std::lock_guard<std::mutex> Lock(FLock);
    return FCount;
  }
  // Waits, without running them, until Count calls have been queued in all.
  bool WaitFor(int Count) {
    std::unique_lock<std::mutex> Lock(FLock);
    return FChanged.wait_for(Lock, std::chrono::seconds(10), [&] { return FCount >= Count; });
  }

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  int FCount = 0;
};

TEST_P(TransportContractTest, AClientDestroyedWhileItsAnswerWaitsForTheMainThreadGetsNoEvent) {
  // Two exchanges answered by hand: over TCP by a scripted peer, in FS mode by
  // answer files written beside a marker.
  Testing::TLineServer Peer;
  std::vector<std::string> Stems;
  if (UseTCP()) {
    Conn->SetPort(Peer.Port());
  } else {
    Dir.Write("x.dir/" + std::string(kMarkerFileName), "");
  }
  TKivClient* Other = MakeClientOnOwnConnection("Other");
  if (UseTCP()) Other->Connection()->SetPort(Peer.Port());
  Client->Request();
  if (UseTCP()) {
    ASSERT_TRUE(Peer.WaitForLines(4, 0));
  } else {
    ASSERT_EQ(FindFiles(ServerDir, RequestFileMask()).size(), 1u);
    Stems.push_back(RequestNameOf(FindFiles(ServerDir, RequestFileMask())[0]));
  }
  Other->Request();
  if (UseTCP()) {
    ASSERT_TRUE(Peer.WaitForLines(4, 1));
  } else {
    for (const std::string& Name : FindFiles(ServerDir, RequestFileMask()))
      if (RequestNameOf(Name) != Stems[0]) Stems.push_back(RequestNameOf(Name));
    ASSERT_EQ(Stems.size(), 2u);
  }
  // Client1's answer destroys the other client, whose answer has arrived and
  // waits for the main thread too.
  Client->OnAnswer = [&](TKivClient* C, bool&) {
    Events.push_back("Client1 answer " + C->ReadLine());
    delete Other;
  };
  TQueuedCalls Queued;
  const std::string M(1, kDataMarker);
  for (size_t I = 0; I < 2; ++I) {
    const std::string Text = I == 0 ? "mine" : "theirs";
    if (UseTCP()) {
      const Lines Got = Peer.Received(I);
      Peer.Send({"@answer", Got[1], M + Text, "@end"}, I);  // Got[1]: its "@cod" line
    } else {
      const std::string Base = ServerDir + "/" + Stems[I];
      Dir.Write("x.dir/" + Stems[I] + "." + kAnswerWorkingExtension, M + Text + "\n");
      ASSERT_TRUE(RenameFile(AnswerWorkingFile(Base), AnswerFile(Base)));
    }
    ASSERT_TRUE(Queued.WaitFor(static_cast<int>(I) + 1));
  }
  EXPECT_TRUE(WaitEvents(2));
  CheckSynchronize(50);
  EXPECT_EQ(Events, (Lines{"Client1 answer mine", "Client1 end True"}));
}

TEST_P(TransportContractTest, HundredRoundTripsWithAServerInAnotherProcess) {
  Testing::TEchoServerProcess Child(UseTCP(), ServerDir);
  ASSERT_TRUE(Child.Ready());
  if (UseTCP()) {
    Conn->SetPort(Child.Port());
  } else {
    ASSERT_TRUE(FileExists(MarkerFileIn(ServerDir + "/")));
  }
  int Sent = 0;
  Client->OnRequest = [&](TKivClient* C) {
    C->WriteLine("request " + std::to_string(Sent));
    C->WriteLine("");
  };
  for (Sent = 0; Sent < 100; ++Sent) {
    Client->Request();
    ASSERT_TRUE(WaitEvents(static_cast<size_t>(2 * Sent + 2))) << Sent;
  }
  ASSERT_EQ(Answers.size(), 100u);
  for (int I = 0; I < 100; ++I) {
    EXPECT_EQ(Answers[I], (Lines{"request " + std::to_string(I), ""})) << I;
    EXPECT_EQ(Events[2 * I + 1], "Client1 end True") << I;
  }
  EXPECT_EQ(Child.Stop(), 0);
  // The server removed its marker; no exchange file is left.
  if (!UseTCP()) {
    EXPECT_TRUE(FindFiles(ServerDir, "*").empty());
  }
}

}  // namespace
}  // namespace KivTrans2
