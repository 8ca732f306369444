/*
 * Exercises the TCP client: a TKivClient on a TKivConnection, driven from the main thread, talks
 * either to an in-process TKivServer that echoes each request or to a TLineServer peer that
 * records raw lines and sends scripted replies. A request goes out as "@request", "@cod N",
 * "@prior P", its body and "@end". Only an answer carrying the same code is delivered, through the
 * client's events on the main thread, followed by the end event. Tests pump with WaitEvents until
 * the logged events reach an expected count, and they set the global request counter so that codes
 * are predictable. The file also covers default settings, saving and loading a form, and
 * SaveToFile.
 */
#include "KivTrans2/client/kiv_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "KivTrans2/client/kiv_connection.h"
#include "KivTrans2/host/files.h"
#include "KivTrans2/host/sysutils.h"
#include "KivTrans2/host/thread.h"
#include "KivTrans2/message/kiv_errors.h"
#include "KivTrans2/message/line_codec.h"
#include "KivTrans2/server/kiv_server.h"
#include "support/client_fixture.h"
#include "support/net_support.h"
#include "support/temp_dir.h"
#include "support/thread_rules.h"

namespace KivTrans2 {
namespace {

using Testing::FreePort;
using Testing::TLineServer;
using Lines = std::vector<std::string>;

// Each data line is stored with this marker in front; entries without it, such as "@cs-end", are
// control lines.
const std::string M = std::string(1, kDataMarker);

// The shared client fixture, with an in-process echo server over TCP.
class ClientTest : public Testing::TClientFixture {
 protected:
  // A server on a free port answering each request with its request entries
  // as they were stored.
  std::unique_ptr<TKivServer> StartEchoServer() {
    // With no owner, the unique_ptr alone owns the server, so it stops when the test's local goes
    // out of scope.
    auto S = std::make_unique<TKivServer>(nullptr);
    S->SetPort(FreePort());
    S->SetInterval(1);
    // A short twin check keeps Activate quick; interval 1 makes the server tick every millisecond.
    S->SetSeekOtherTimeout(50);
    S->OnRequest = [this](TKivServer*, TRequest* R) {
      // R->Lines holds the entries as stored, markers included. The ReadLine/WriteLine loop below
      // gives back the same entries, so the answer mirrors the request.
      ServerSaw.push_back(R->Lines);
      Codes.push_back(R->Code);
      while (!R->IsEOF()) R->WriteLine(R->ReadLine());
    };
    // EXPECT, not ASSERT: gtest's ASSERT macros can only be used in functions that return void.
    EXPECT_TRUE(S->Activate());
    // Points the fixture's connection at whatever port the server got.
    Conn->SetPort(S->Port());
    return S;
  }

  // One entry per request, in the order the server handled them.
  std::vector<Lines> ServerSaw;
  std::vector<int32_t> Codes;
};

TEST_F(ClientTest, RoundTripDeliversTheAnswerThenTheEnd) {
  auto Server = StartEchoServer();
  Client->SetPriority(2);
  Client->OnRequest = [](TKivClient* C) {
    C->WriteLine("first");
    C->WriteLine("");
    // Writes "x" and an empty entry, then the list's closing "@cs-end" control line.
    C->WriteStringList({"x", ""});
    // Cuts the text into chunks of 2: "AB", then CR LF, stored as 0x01 0x02, then "C", then
    // "@cs-end".
    C->WriteMultiLines("AB\r\nC", 2);
  };
  Lines Answered;
  Client->OnAnswer = [&](TKivClient* C, bool&) {
    // Cursor 0 means the answer reaches OnAnswer unread.
    EXPECT_EQ(C->Answer().Cursor, 0);
    C->CopyToList(Answered);
    Events.push_back("answer");
  };
  Client->Request();
  EXPECT_TRUE(Conn->Busy());
  ASSERT_TRUE(WaitEvents(2));
  EXPECT_EQ(Events, (Lines{"answer", "Client1 end True"}));
  // The body as the server stored it: "@emptystring" became an empty entry,
  // the multi-line block travelled as chunks with CR LF as 0x01 0x02.
  ASSERT_EQ(ServerSaw.size(), 1u);
  EXPECT_EQ(ServerSaw[0], (Lines{M + "first", "", M + "x", "", "@cs-end", M + "AB", M + "\x01\x02",
                                 M + "C", "@cs-end"}));
  // The copy drops the data markers, and the control line "@cs-end" comes through as plain text.
  EXPECT_EQ(Answered, (Lines{"first", "", "x", "", "@cs-end", "AB", "\x01\x02", "C", "@cs-end"}));
  EXPECT_FALSE(Conn->Busy());
  EXPECT_FALSE(Conn->Connected());  // AutoConnect closes after the answer
  // The answer stays readable after the exchange.
  Client->GoTopLine();
  EXPECT_EQ(Client->ReadLine(), "first");
}

// With AutoConnect the answer ends the connection before its events run, and
// the socket is closed soon after (the wait thread closes it once the events
// are queued): the server sees the connection end.
TEST_F(ClientTest, AnAutoConnectAnswerEndsTheConnectionBeforeItsEventsAndClosesIt) {
  auto Server = std::make_unique<TKivServer>(nullptr);
  Server->SetPort(FreePort());
  Server->SetInterval(1);
  Server->SetSeekOtherTimeout(50);
  std::atomic<int> PeersGone{0};
  Server->OnPeerDisconnect = [&](const std::shared_ptr<TTcpServerConnection>&) { ++PeersGone; };
  Server->OnRequest = [](TKivServer*, TRequest* R) { R->WriteLine("ok"); };
  ASSERT_TRUE(Server->Activate());
  Conn->SetPort(Server->Port());
  std::atomic<bool> Disconnected{false};
  Conn->OnDisconnected = [&](TTcpClient*) { Disconnected = true; };
  bool DisconnectedInAnswer = false, ConnectedInAnswer = true;
  // Records the connection state as it is while the answer event runs, which shows the disconnect
  // came first.
  Client->OnAnswer = [&](TKivClient*, bool&) {
    DisconnectedInAnswer = Disconnected.load();
    ConnectedInAnswer = Conn->Connected();
    Events.push_back("answer");
  };
  // Two rounds: the second request must connect again, and each round must end one peer connection
  // on the server.
  for (int Round = 1; Round <= 2; ++Round) {
    Events.clear();
    Disconnected = false;
    Client->Request();
    ASSERT_TRUE(WaitEvents(2));
    EXPECT_EQ(Events, (Lines{"answer", "Client1 end True"}));
    EXPECT_TRUE(DisconnectedInAnswer);
    EXPECT_FALSE(ConnectedInAnswer);
    // The socket closes only after the events are queued, so the peer's disconnect is polled for
    // up to 5 s.
    const int64_t Until = TickCountMs() + 5000;
    while (PeersGone.load() < Round && TickCountMs() < Until) CheckSynchronize(10);
    EXPECT_EQ(PeersGone.load(), Round);
  }
}

TEST_F(ClientTest, RequestCodesCountAcrossConnections) {
  auto Server = StartEchoServer();
  auto* Conn2 = new TKivConnection(&Form);
  Conn2->SetHost("127.0.0.1");
  Conn2->SetPort(Server->Port());
  auto* Client2 = MakeClient("Client2");
  Client2->SetConnection(Conn2);
  // Two connections share one counter, so the three requests carry codes 0, 1 and 2 and the
  // counter ends at 3.
  SetRequestCounter(0);
  Client->Request();
  ASSERT_TRUE(WaitEvents(2));
  Client2->Request();
  ASSERT_TRUE(WaitEvents(4));
  Client->Request();
  ASSERT_TRUE(WaitEvents(6));
  EXPECT_EQ(Codes, (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(RequestCounter(), 3);
}

TEST_F(ClientTest, WritesTheRequestConversation) {
  TLineServer Peer;
  Conn->SetPort(Peer.Port());
  // Code 41 appears as "@cod 41". With an empty body, exactly four lines reach the peer.
  SetRequestCounter(41);
  Client->SetPriority(3);
  Client->Request();  // no OnRequest: an empty body
  ASSERT_TRUE(Peer.WaitForLines(4));
  EXPECT_EQ(Peer.Received(), (Lines{"@request", "@cod 41", "@prior3", "@end"}));
  // An answer with the matching code and no lines. The log text "answer " ends in a space because
  // nothing follows it.
  Peer.Send({"@answer", "@cod 41", "@end"});
  ASSERT_TRUE(WaitEvents(2));
  EXPECT_EQ(Events, (Lines{"Client1 answer ", "Client1 end True"}));
}

TEST_F(ClientTest, ABusyConnectionNamesTheClientThatHoldsIt) {
  TLineServer Peer;
  Conn->SetPort(Peer.Port());
  auto* Client2 = MakeClient("Client2");
  SetRequestCounter(0);
  Client->Request();
  try {
    // Client1 still holds the connection while it waits for its answer.
    Client2->Request();
    FAIL();
  } catch (const EAlreadyWorking& E) {
    EXPECT_EQ(E.Message(), "Connection \"Connection1\" is in use by client \"Client1\"");
  }
  ASSERT_TRUE(Peer.WaitForLines(4));
  Peer.Send({"@answer", "@cod 0", M + "one", "@end"});
  ASSERT_TRUE(WaitEvents(2));
  EXPECT_EQ(Events, (Lines{"Client1 answer one", "Client1 end True"}));
  Client2->Request();  // free again
  // After the answer, AutoConnect closes the socket, so this request arrives on the peer's second
  // connection (index 1) with the next code, 1.
  ASSERT_TRUE(Peer.WaitForLines(4, 1));
  EXPECT_EQ(Peer.Received(1)[1], "@cod 1");
}

// Request hands the exchange to wait threads that only the main thread
// manages: a call from any other thread is caught before it sends anything,
// and the connection stays free for the main thread.
TEST_F(ClientTest, RequestOffTheMainThreadIsCaughtBeforeItSends) {
#if !defined(KIVTRANS2_CHECK_THREADS)
  // The thread-rule checks exist only in builds that define KIVTRANS2_CHECK_THREADS.
  GTEST_SKIP() << "built without the main-thread checks";
#endif
  TLineServer Peer;
  Conn->SetPort(Peer.Port());
  {
    // The catcher is scoped to the two calls made off the main thread.
    Testing::TThreadRuleCatcher Catcher;
    EXPECT_EQ(Testing::TThreadRuleCatcher::CaughtOnAnotherThread([&] { Client->Request(); }),
              "TKivClient::Request");
    EXPECT_EQ(Testing::TThreadRuleCatcher::CaughtOnAnotherThread([&] { Conn->Request(Client); }),
              "TKivConnection::Request");
  }
  EXPECT_FALSE(Conn->Busy());
  // If a rejected call had sent anything, the peer's first request would not carry code 7.
  SetRequestCounter(7);
  Client->Request();
  ASSERT_TRUE(Peer.WaitForLines(4));
  EXPECT_EQ(Peer.Received()[1], "@cod 7");  // the first request that was sent
  Peer.Send({"@answer", "@cod 7", "@end"});
  ASSERT_TRUE(WaitEvents(2));
}

// Disconnect may be called on any thread, also while the main thread switches
// the mode it reads (ThreadSanitizer checks this).
TEST_F(ClientTest, DisconnectOnAnotherThreadWhileTheModeChanges) {
  TLineServer Peer;
  Conn->SetPort(Peer.Port());
  Conn->Connect();
  std::atomic<bool> Stop{false};
  std::atomic<int> Calls{0};
  std::thread Other([&] {
    // Disconnect is called in a loop on another thread while the main thread flips the mode that
    // Disconnect reads.
    for (; !Stop.load(); ++Calls) Conn->Disconnect();
  });
  // Until the other thread has overlapped many switches (or a generous limit).
  const int64_t Limit = TickCountMs() + 10000;
  // Toggles UseTCP until 1000 overlapping Disconnect calls have happened, or 10 s have passed.
  for (int I = 0; Calls.load() < 1000 && TickCountMs() < Limit; ++I) Conn->SetUseTCP(I % 2 == 1);
  // Leaves the mode on TCP so that the Connect below can work.
  Conn->SetUseTCP(true);
  Stop = true;
  Other.join();
  EXPECT_GE(Calls.load(), 1000);
  Conn->Connect();
  std::thread([&] { Conn->Disconnect(); }).join();
  EXPECT_FALSE(Conn->Connected());
}

TEST_F(ClientTest, ConnectionFailuresRaiseAndLeaveTheConnectionFree) {
  // A free port that nothing listens on, so every connect attempt fails.
  int Closed = FreePort();  // nothing listens here
  Conn->SetPort(Closed);
  // Without AutoConnect, Request does not connect by itself and fails as not connected.
  Conn->SetAutoConnect(false);
  try {
    Client->Request();
    FAIL();
  } catch (const ETCPError& E) {
    EXPECT_EQ(E.Message(), "Connection1 is not connected.");
  }
  // With AutoConnect it tries to connect and fails at the connect step instead.
  Conn->SetAutoConnect(true);
  try {
    Client->Request();
    FAIL();
  } catch (const ETCPError& E) {
    EXPECT_EQ(E.Message(), "Could not establish TCP connection");
  }
  EXPECT_THROW(Conn->Connect(), ETCPError);
  // Neither failure left the connection busy, so the same client works once a server exists.
  EXPECT_FALSE(Conn->Busy());
  auto Server = StartEchoServer();
  Client->OnRequest = [](TKivClient* C) { C->WriteLine("hi"); };
  Client->Request();
  ASSERT_TRUE(WaitEvents(2));
  EXPECT_EQ(Events, (Lines{"Client1 answer hi", "Client1 end True"}));
}

TEST_F(ClientTest, KeptConnectionStaysOpenAfterTheAnswer) {
  auto Server = StartEchoServer();
  Conn->SetAutoConnect(false);
  std::atomic<int> Connects{0};
  Conn->OnConnected = [&](TTcpClient*) { ++Connects; };
  // A single explicit connect serves all three requests; the connection stays open between them.
  Conn->Connect();
  for (int I = 0; I < 3; ++I) {
    Client->Request();
    // Each exchange adds two events, an answer and an end.
    ASSERT_TRUE(WaitEvents(static_cast<size_t>(2 * I + 2)));
    EXPECT_TRUE(Conn->Connected());
  }
  EXPECT_EQ(Connects.load(), 1);
  Conn->Connect();  // already connected: reconnects
  EXPECT_EQ(Connects.load(), 2);
  EXPECT_TRUE(Conn->Connected());
}

TEST_F(ClientTest, AWindowWithLinesNeverGivesUpTheNextSilentOneDoes) {
  TLineServer Peer;
  Conn->SetPort(Peer.Port());
  // 300 ms windows; the peer sends part of an answer and never sends "@end".
  Conn->SetAnswerTimeout(300);
  Client->Request();
  ASSERT_TRUE(Peer.WaitForLines(4));
  Peer.Send({"@answer", M + "partial"});
  // The window that received lines reports GiveUp False and Coming True. The next, silent window
  // gives up, and the exchange ends as failed.
  ASSERT_TRUE(WaitEvents(3));
  EXPECT_EQ(Events, (Lines{"Client1 timeout False True", "Client1 timeout True False",
                           "Client1 end False"}));
}

TEST_F(ClientTest, AnAnswerWithAStaleCodeIsDiscarded) {
  TLineServer Peer;
  Conn->SetPort(Peer.Port());
  SetRequestCounter(5);
  Client->Request();
  ASSERT_TRUE(Peer.WaitForLines(4));
  // The answer with code 4 is dropped unread, and the one with code 5 is delivered.
  Peer.Send({"@answer", "@cod 4", M + "stale", "@end", "@answer", "@cod 5", M + "fresh", "@end"});
  ASSERT_TRUE(WaitEvents(2));
  EXPECT_EQ(Events, (Lines{"Client1 answer fresh", "Client1 end True"}));
  // Answer().Lines keeps the stored form, data marker included.
  EXPECT_EQ(Client->Answer().Lines, (Lines{M + "fresh"}));
}

TEST_F(ClientTest, OnAnswerCanTurnTheOutcomeIntoAFailure) {
  auto Server = StartEchoServer();
  Client->OnRequest = [](TKivClient* C) { C->WriteLine("x"); };
  // The answer is still delivered, but with this fixture flag set the end reports False.
  FailAnswers = true;
  Client->Request();
  ASSERT_TRUE(WaitEvents(2));
  EXPECT_EQ(Events, (Lines{"Client1 answer x", "Client1 end False"}));
}

TEST_F(ClientTest, AWaitEndedByAFailureReportsTheEndAsFailed) {
  TLineServer Peer;
  Conn->SetPort(Peer.Port());
  SetRequestCounter(0);
  Client->Request();
  ASSERT_TRUE(Peer.WaitForLines(4));
  // A code that is not a number ends the wait as a failure, with no answer event, only the end.
  Peer.Send({"@answer", "@cod x"});  // does not convert
  ASSERT_TRUE(WaitEvents(1));
  EXPECT_EQ(Events, (Lines{"Client1 end False"}));
  Client->Request();  // the connection is free again
  ASSERT_TRUE(Peer.WaitForLines(4, 1));
  // Closing the peer's connection during the wait also ends the exchange as failed.
  Peer.Drop(1);  // the server closes during the wait
  ASSERT_TRUE(WaitEvents(2));
  EXPECT_EQ(Events[1], "Client1 end False");
}

TEST_F(ClientTest, AFailingRequestBodyLeavesNothingHalfSent) {
  TLineServer Peer;
  Conn->SetPort(Peer.Port());
  Client->OnRequest = [](TKivClient* C) {
    C->WriteLine("a");
    // The exception leaves Request as it is, and the connection is freed. The peer sees its socket
    // close with no "@end".
    throw std::runtime_error("application failure");
  };
  EXPECT_THROW(Client->Request(), std::runtime_error);
  EXPECT_FALSE(Conn->Busy());
  EXPECT_TRUE(Peer.WaitForClose());  // the server drops the partial request
  const Lines Got = Peer.Received();
  EXPECT_EQ(std::count(Got.begin(), Got.end(), "@end"), 0) << "a complete request reached the peer";
  // A line break inside WriteLine text is refused before anything is sent.
  Client->OnRequest = [](TKivClient* C) { C->WriteLine("a\nb"); };
  try {
    Client->Request();
    FAIL();
  } catch (const EKivClientError& E) {
    EXPECT_EQ(E.Message(), "Line break in text passed to WriteLine");
  }
  EXPECT_FALSE(Conn->Busy());
  EXPECT_TRUE(Events.empty());  // no exchange got as far as its wait
}

TEST_F(ClientTest, BlockingFollowsTheBuildsBehaviour) {
  TLineServer Peer;
  Conn->SetPort(Peer.Port());
  // With Blocking set, the lnx variant still returns before the answer, while other builds return
  // only after the wait. The silent peer makes the exchange end as failed after 100 ms.
  Conn->SetBlocking(true);
  EXPECT_TRUE(Conn->Blocking());
  Conn->SetAnswerTimeout(100);
  Client->Request();
#if defined(KIVTRANS2_VARIANT_lnx)
  EXPECT_TRUE(Events.empty());  // returned before the answer
  ASSERT_TRUE(WaitEvents(2));
#else
  EXPECT_EQ(Events.size(), 2u);  // returned after the wait, the events delivered meanwhile
#endif
  EXPECT_EQ(Events.back(), "Client1 end False");
}

TEST_F(ClientTest, BlockingAnAnsweredRequestFollowsTheBuildsBehaviour) {
  auto Server = StartEchoServer();
  Conn->SetBlocking(true);
  Client->Request();
#if defined(KIVTRANS2_VARIANT_lnx)
  ASSERT_TRUE(WaitEvents(2));
#else
  EXPECT_EQ(Events.size(), 2u);  // the answer's events ran before Request returned
#endif
  EXPECT_EQ(Events.back(), "Client1 end True");
}

TEST(ClientSettingsTest, DefaultsAndStoredProperties) {
  // LoadForm creates components by class name, so both classes are registered here and
  // unregistered at the end.
  RegisterClass(&TKivClient::Class());
  RegisterClass(&TKivConnection::Class());
  TOwnerComponent Form;
  auto* Conn = new TKivConnection(&Form);
  auto* Client = new TKivClient(&Form);
  Conn->SetName("Connection1");
  Client->SetName("Client1");
  EXPECT_EQ(Client->Priority(), 1);
  EXPECT_EQ(Client->Connection(), nullptr);
  EXPECT_TRUE(Conn->UseTCP());
  EXPECT_EQ(Conn->Port(), 2000);
  EXPECT_TRUE(Conn->AutoConnect());
  EXPECT_FALSE(Conn->Blocking());
  EXPECT_EQ(Conn->AnswerTimeout(), 8000);
  EXPECT_EQ(Conn->SeekTimeout(), 1000);
  // Properties left at their defaults are not written, so only the name and class appear.
  EXPECT_EQ(SaveForm(Form),
            "object Connection1: TKivConnection\nend\nobject Client1: TKivClient\nend\n");
  try {
    Client->Request();
    FAIL();
  } catch (const EKivClientError& E) {
    EXPECT_EQ(E.Message(), "There is no connection for client \"Client1\"");
  }
  Client->SetPriority(4);
  Client->SetConnection(Conn);
  Conn->SetHost("127.0.0.9");
  Conn->SetAutoConnect(false);
  std::string Text = SaveForm(Form);
  EXPECT_EQ(Text,
            "object Connection1: TKivConnection\n  Host = '127.0.0.9'\n  AutoConnect = False\nend\n"
            "object Client1: TKivClient\n  Priority = 4\n  Connection = Connection1\nend\n");
  TOwnerComponent Loaded;
  // Loading restores the Connection reference by the connection's name.
  LoadForm(Loaded, Text);
  auto* C2 = dynamic_cast<TKivClient*>(Loaded.FindComponent("Client1"));
  ASSERT_NE(C2, nullptr);
  EXPECT_EQ(C2->Connection(), Loaded.FindComponent("Connection1"));
  EXPECT_EQ(C2->Priority(), 4);
  UnRegisterClasses();
}

TEST(ClientSaveTest, SaveToFileWritesTheUnreadRest) {
  Testing::TTempDir Dir;
  TOwnerComponent Form;
  auto* Client = new TKivClient(&Form);
  Client->Answer().Lines = {M + "a", M + "b", "@cs-end"};
  // Consumes "a", so SaveToFile writes only the unread rest, without data markers, and leaves the
  // cursor at the end.
  Client->ReadLine();
  Client->SaveToFile(Dir.File("out"), "txt");
  EXPECT_EQ(Dir.Read("out.txt"), std::string("b") + kLineBreak + "@cs-end" + kLineBreak);
  EXPECT_TRUE(Client->IsEOF());
  // An empty extension still leaves a trailing dot in the file name.
  Client->SaveToFile(Dir.File("empty"), "");
  EXPECT_TRUE(FileExists(Dir.File("empty.")));
  EXPECT_EQ(Dir.Read("empty."), "");
  try {
    // An empty file name raises instead of writing anything.
    Client->SaveToFile("", "txt");
    FAIL();
  } catch (const EKivClientError& E) {
    EXPECT_EQ(E.Message(), "Missing FileName in call to TKivClient.SaveToFile");
  }
}

}  // namespace
}  // namespace KivTrans2
