#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "KivTrans2/host/net_errors.h"
#include "KivTrans2/host/net_settings.h"
#include "KivTrans2/host/net_socket.h"
#include "KivTrans2/host/tcp_client.h"
#include "KivTrans2/host/tcp_server.h"
#include "KivTrans2/host/thread.h"
#include "net_test_support.h"
#include "support/expect.h"

namespace KivTrans2 {
namespace {

using Testing::kWaitMs;
using Testing::TLog;
using Testing::TRawListener;
using Testing::TRawSocket;
using Texts = std::vector<std::string>;

// A server on 127.0.0.1 and a port the system picks, a client aimed at it, and
// the connections the server accepted.
class TcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Server.OnConnect = [this](const TTcpConnectionRef& C) {
      std::lock_guard<std::mutex> Lock(FLock);
      FConnections.push_back(C);
    };
  }
  void TearDown() override {
    Server.SetActive(false);
    SetMaxLineLength(kDefaultMaxLineLength);
  }

  void Start() {
    Server.AddBinding(0, "127.0.0.1");
    Server.SetActive(true);
    ASSERT_GT(Server.BoundPort(), 0);
    AimAtServer(Client);
  }
  void AimAtServer(TTcpClient& C) {
    C.SetHost("127.0.0.1");
    C.SetPort(Server.BoundPort());
  }

  size_t ConnectionsSeen() {
    std::lock_guard<std::mutex> Lock(FLock);
    return FConnections.size();
  }
  // The Index-th connection the server accepted, once its OnConnect has run.
  TTcpConnectionRef Connection(size_t Index = 0) {
    if (!ProcessMessagesUntil([&] { return ConnectionsSeen() > Index; }, kWaitMs)) return nullptr;
    std::lock_guard<std::mutex> Lock(FLock);
    return FConnections[Index];
  }

  TTcpServer Server;
  TTcpClient Client;
  TLog Log;

 private:
  std::mutex FLock;
  std::vector<TTcpConnectionRef> FConnections;
};

// Texts written with WriteLine (which adds CR LF) and the lines the other side
// reads from them.
const struct {
  std::string Written;
  Texts Read;
} kFramingCases[] = {
    {"plain", {"plain"}},
    {"", {""}},
    {"lf\nnext", {"lf", "next"}},    // a LF alone ends a line
    {"a\r\nb", {"a", "b"}},          // so does CR LF
    {"cr\rinside", {"cr\rinside"}},  // a lone CR stays in the line
    {"two\r", {"two\r"}},            // only the one CR before the LF goes
    {std::string("nul\0\xD7", 5), {std::string("nul\0\xD7", 5)}},  // bytes pass unchanged
};

TEST_F(TcpTest, LinesEndAtLfDropOneCrAndKeepALoneCrInBothDirections) {
  Texts Expected;
  for (const auto& C : kFramingCases) Expected.insert(Expected.end(), C.Read.begin(), C.Read.end());
  Server.OnConnect = [](const TTcpConnectionRef& C) {
    for (const auto& Case : kFramingCases) C->WriteLine(Case.Written);
    C->Flush();
  };
  Server.OnExecute = [this](const TTcpConnectionRef& C) { Log.Add(C->ReadLn()); };
  Start();
  Client.Connect();

  for (const std::string& Line : Expected) {
    EXPECT_EQ(Client.ReadLn(kWaitMs), Line);
    EXPECT_FALSE(Client.ReadLnTimedOut());
  }
  for (const auto& C : kFramingCases) Client.WriteLine(C.Written);
  Client.Flush();
  ASSERT_TRUE(Log.WaitSize(Expected.size()));
  EXPECT_EQ(Log.Items(), Expected);
}

TEST_F(TcpTest, BufferedLinesLeaveBeforeEachReadWithoutAnExplicitFlush) {
  // An echo that never flushes: its answer leaves when it reads the next line.
  Server.OnExecute = [](const TTcpConnectionRef& C) { C->WriteLine("echo " + C->ReadLn()); };
  Start();
  Client.Connect();
  for (int Round = 0; Round < 2; ++Round) {
    for (int I = 0; I < 5; ++I) Client.WriteLine("line " + std::to_string(I));
    for (int I = 0; I < 5; ++I) EXPECT_EQ(Client.ReadLn(kWaitMs), "echo line " + std::to_string(I));
  }
}

// Another thread's message is its own until it flushes: the connection's
// thread, waking to read, leaves it alone (it would send half a message, and
// wait for the writer's lock while the writer sends).
TEST_F(TcpTest, AnotherThreadsUnflushedLinesWaitForItsFlushWhileTheConnectionReads) {
  Server.OnExecute = [this](const TTcpConnectionRef& C) { Log.Add(C->ReadLn()); };
  Start();
  Client.Connect();
  TTcpConnectionRef C = Connection();
  ASSERT_TRUE(C);
  C->WriteLine("from the main thread");
  Client.WriteLine("wake");
  Client.Flush();
  ASSERT_TRUE(Log.WaitSize(1));  // the connection's thread read it and waits again
  EXPECT_EQ(Client.ReadLn(300), "");
  EXPECT_TRUE(Client.ReadLnTimedOut());
  C->Flush();
  EXPECT_EQ(Client.ReadLn(kWaitMs), "from the main thread");
}

TEST_F(TcpTest, ReadTimesOutWithAFlagAndKeepsAPartialLine) {
  TRawListener Listener;
  Client.SetHost("127.0.0.1");
  Client.SetPort(Listener.Port());
  Client.Connect();
  auto Peer = Listener.Accept();
  ASSERT_TRUE(Peer);

  EXPECT_EQ(Client.ReadLn(30), "");
  EXPECT_TRUE(Client.ReadLnTimedOut());
  ASSERT_TRUE(Peer->Send("par"));
  EXPECT_EQ(Client.ReadLn(30), "");  // no LF yet
  EXPECT_TRUE(Client.ReadLnTimedOut());
  ASSERT_TRUE(Peer->Send("tial\r\nnext\n"));
  EXPECT_EQ(Client.ReadLn(kWaitMs), "partial");
  EXPECT_FALSE(Client.ReadLnTimedOut());
  EXPECT_EQ(Client.ReadLn(0), "next");  // already buffered: no wait needed
  EXPECT_FALSE(Client.ReadLnTimedOut());
}

TEST_F(TcpTest, ServerTakesTheLinesThatCameTogetherUpToItsLimitAndKeepsAPartialLine) {
  Server.OnExecute = [this](const TTcpConnectionRef& C) {
    Texts Lines;
    if (!C->ReadLines(Lines, 3, kWaitMs)) return;
    std::string Joined;
    for (const std::string& Line : Lines) Joined += Line + "|";
    Log.Add(Joined);
  };
  Start();
  auto Peer = TRawSocket::ConnectTo(Server.BoundPort());
  ASSERT_TRUE(Peer);
  ASSERT_TRUE(Peer->Send("a\r\nb\n\r\nc\r\nd\r\npar"));
  ASSERT_TRUE(Log.WaitSize(2));
  ASSERT_TRUE(Peer->Send("tial\r\n"));
  ASSERT_TRUE(Log.WaitSize(3));
  EXPECT_EQ(Log.Items(), (Texts{"a|b||", "c|d|", "partial|"}));
}

// ReadLines raises at the peer's end; ReadLinesOrEnd returns false there, after
// the lines that came before it, and the connection is no longer Connected.
TEST_F(TcpTest, ThePeersEndRaisesInReadLinesAndEndsReadLinesOrEndQuietly) {
  for (const bool OrEnd : {false, true}) {
    TLog Seen;
    Server.OnExecute = [&Seen, OrEnd](const TTcpConnectionRef& C) {
      Texts Lines;
      try {
        const bool Got =
            OrEnd ? C->ReadLinesOrEnd(Lines, 8, kWaitMs) : C->ReadLines(Lines, 8, kWaitMs);
        std::string Joined = Got ? "lines" : "false";
        for (const std::string& Line : Lines) Joined += " " + Line;
        if (!Got && !C->Connected()) Joined += ", ended";
        Seen.Add(Joined);
      } catch (const EConnectionClosed&) {
        Seen.Add("raised");
        throw;
      }
    };
    Server.OnDisconnect = [&Seen](const TTcpConnectionRef&) { Seen.Add("disconnect"); };
    if (OrEnd)
      Server.SetActive(true);
    else
      Start();
    auto Peer = TRawSocket::ConnectTo(Server.BoundPort());
    ASSERT_TRUE(Peer);
    ASSERT_TRUE(Peer->Send("a\r\nb\r\n"));
    ASSERT_TRUE(Seen.WaitSize(1));
    Peer.reset();  // closes
    ASSERT_TRUE(Seen.WaitSize(3));
    EXPECT_EQ(Seen.Items(), (Texts{"lines a b", OrEnd ? "false, ended" : "raised", "disconnect"}));
    Server.SetActive(false);
  }
}

TEST_F(TcpTest, PeerCloseRaisesAfterTheLastLineAndTheClientCanConnectAgain) {
  Server.OnConnect = [](const TTcpConnectionRef& C) {
    C->WriteLine("bye");
    C->Disconnect();  // sends what is buffered first
  };
  Start();
  int Connects = 0;
  Client.OnConnected = [&](TTcpClient* Sender) {
    EXPECT_EQ(Sender, &Client);
    ++Connects;
  };
  Client.Connect();
  EXPECT_EQ(Client.ReadLn(kWaitMs), "bye");
  EXPECT_THROW(Client.ReadLn(kWaitMs), EConnectionClosed);
  EXPECT_FALSE(Client.Connected());
  EXPECT_THROW(Client.CheckForDisconnect(), ENotConnected);
  // A connection the peer closed is not "already connected".
  Client.Connect();
  EXPECT_EQ(Client.ReadLn(kWaitMs), "bye");
  EXPECT_EQ(Connects, 2);
}

TEST_F(TcpTest, ServerRunsDisconnectAfterAFailedReadOnTheConnectionThread) {
  std::atomic<std::thread::id> ConnectThread{}, DisconnectThread{};
  Server.OnConnect = [&](const TTcpConnectionRef&) {
    ConnectThread = std::this_thread::get_id();
    Log.Add("connect");
  };
  Server.OnExecute = [&](const TTcpConnectionRef& C) { Log.Add(C->ReadLn()); };
  Server.OnDisconnect = [&](const TTcpConnectionRef& C) {
    DisconnectThread = std::this_thread::get_id();
    EXPECT_FALSE(C->Connected());
    Log.Add("disconnect");
  };
  Start();
  Client.Connect();
  Client.WriteLine("one");
  Client.WriteLine("two");
  Client.Disconnect();  // the buffered lines still go out first
  ASSERT_TRUE(Log.WaitSize(4));
  EXPECT_EQ(Log.Items(), (Texts{"connect", "one", "two", "disconnect"}));
  EXPECT_EQ(ConnectThread.load(), DisconnectThread.load());
  EXPECT_NE(ConnectThread.load(), std::this_thread::get_id());
}

TEST_F(TcpTest, ConnectErrorsAreDistinctAndNotificationsRunOnTheCallingThread) {
  Start();
  std::thread::id DisconnectedOn;
  Client.OnDisconnected = [&](TTcpClient*) { DisconnectedOn = std::this_thread::get_id(); };
  Client.Connect();
  EXPECT_TRUE(Client.Connected());
  EXPECT_NO_THROW(Client.CheckForDisconnect());
  EXPECT_THROW(Client.Connect(), ETcpAlreadyConnected);

  std::thread Other([&] { Client.Disconnect(); });
  Other.join();
  EXPECT_NE(DisconnectedOn, std::thread::id());
  EXPECT_NE(DisconnectedOn, std::this_thread::get_id());
  EXPECT_FALSE(Client.Connected());
  EXPECT_THROW(Client.WriteLine("x"), ENotConnected);
  EXPECT_THROW(Client.ReadLn(0), ENotConnected);

  DisconnectedOn = {};
  Client.Disconnect();  // not connected: no notification
  EXPECT_EQ(DisconnectedOn, std::thread::id());

  int FreePort = Server.BoundPort();
  Server.SetActive(false);  // nothing listens there now
  Client.SetPort(FreePort);
  EXPECT_THROW(Client.Connect(), ESocketError);
  Client.SetHost("localhost");  // resolved from the hosts file, not the network
  EXPECT_THROW(Client.Connect(), ESocketError);
}

TEST_F(TcpTest, DisconnectFromAnotherThreadWakesABlockedRead) {
  Start();
  Client.Connect();
  std::atomic<bool> Reading{false}, Raised{false};
  std::thread Reader([&] {
    Reading = true;
    try {
      Client.ReadLn(-1);
    } catch (const EConnectionClosed&) {
      Raised = true;  // woken out of the read
    } catch (const ENotConnected&) {
      Raised = true;  // the disconnect came before the read began
    }
  });
  ASSERT_TRUE(ProcessMessagesUntil([&] { return Reading.load(); }, kWaitMs));
  Client.Disconnect();
  EXPECT_TRUE(ProcessMessagesUntil([&] { return Raised.load(); }, kWaitMs));
  Reader.join();
}

// A reader that holds the socket for a run of lines (the client's answer
// reader) ends as ReadLn would once the client disconnects or connects anew,
// though the old socket still has lines buffered.
TEST_F(TcpTest, AReaderHoldingTheSocketStopsAtADisconnectDespiteBufferedLines) {
  Server.OnConnect = [](const TTcpConnectionRef& C) {
    C->WriteLine("one");
    C->WriteLine("two");  // leaves together with "one"
    C->Flush();
  };
  Start();
  Client.Connect();
  std::shared_ptr<Net::TStreamSocket> Old = Client.ReadingSocket();
  EXPECT_EQ(Client.ReadLnFrom(*Old, kWaitMs), "one");
  Client.Disconnect();
  EXPECT_THROW(Client.ReadLnFrom(*Old, kWaitMs), ENotConnected);

  Client.Connect();
  EXPECT_THROW(Client.ReadLnFrom(*Old, kWaitMs), ENotConnected);
  std::shared_ptr<Net::TStreamSocket> New = Client.ReadingSocket();
  EXPECT_EQ(Client.ReadLnFrom(*New, kWaitMs), "one");
  EXPECT_EQ(Client.ReadLnFrom(*New, kWaitMs), "two");
}

// A thread that pinned one connection's socket (the server's main thread
// while it answers) still writes to each connection through its own socket.
TEST_F(TcpTest, AWritePinServesOnlyItsOwnConnectionAndPinsNest) {
  Start();
  TTcpClient Second;
  AimAtServer(Second);
  Client.Connect();
  TTcpConnectionRef A = Connection(0);
  ASSERT_TRUE(A);
  Second.Connect();
  TTcpConnectionRef B = Connection(1);
  ASSERT_TRUE(B);
  {
    TTcpServerConnection::TWritePin PinA(*A);
    A->WriteLine("a1");
    B->WriteLine("b1");
    {
      TTcpServerConnection::TWritePin PinB(*B);
      B->WriteLine("b2");
      A->WriteLine("a2");
    }
    A->WriteLine("a3");
    A->Flush();
    B->Flush();
  }
  for (const char* Line : {"a1", "a2", "a3"}) EXPECT_EQ(Client.ReadLn(kWaitMs), Line);
  for (const char* Line : {"b1", "b2"}) EXPECT_EQ(Second.ReadLn(kWaitMs), Line);
}

TEST_F(TcpTest, ALineLongerThanTheLimitRaisesAndClosesTheConnection) {
  SetMaxLineLength(16);
  Server.OnConnect = [](const TTcpConnectionRef& C) {
    C->WriteLine(std::string(16, 'a'));  // at the limit
    C->WriteLine(std::string(17, 'b'));  // past it
    C->Flush();
  };
  Server.OnExecute = [&](const TTcpConnectionRef& C) {
    try {
      C->ReadLn();
    } catch (const ELineTooLong&) {
      Log.Add("too long");
      throw;
    }
  };
  Start();
  Client.Connect();
  EXPECT_EQ(Client.ReadLn(kWaitMs), std::string(16, 'a'));
  EXPECT_THROW(Client.ReadLn(kWaitMs), ELineTooLong);
  EXPECT_FALSE(Client.Connected());

  // A peer that never sends a LF: the server stops buffering and closes.
  auto Peer = TRawSocket::ConnectTo(Server.BoundPort());
  ASSERT_TRUE(Peer);
  ASSERT_TRUE(Peer->Send(std::string(40, 'x')));
  EXPECT_TRUE(Peer->WaitForEnd(kWaitMs));
  ASSERT_TRUE(Log.WaitSize(1));
  EXPECT_EQ(Log.Items(), Texts{"too long"});
}

TEST_F(TcpTest, ABusyPortRaisesCouldNotBindAndARestartedServerBindsAgain) {
  Server.OnExecute = [](const TTcpConnectionRef& C) { C->WriteLine(C->ReadLn()); };
  Start();
  int Port = Server.BoundPort();
  TTcpServer Second;
  Second.AddBinding(Port, "127.0.0.1");
  EXPECT_THROW(Second.SetActive(true), ECouldNotBind);
  EXPECT_FALSE(Second.Active());
  Second.ClearBindings();
  Second.SetDefaultPort(Port);  // every interface, same port
  EXPECT_THROW(Second.SetActive(true), ECouldNotBind);

  // The server closes an open connection itself, leaving TIME_WAIT behind.
  Client.Connect();
  Client.WriteLine("ping");
  EXPECT_EQ(Client.ReadLn(kWaitMs), "ping");
  Server.SetActive(false);
  EXPECT_THROW(Client.ReadLn(kWaitMs), EConnectionClosed);
  Server.ClearBindings();
  Server.AddBinding(Port, "127.0.0.1");
  Server.SetActive(true);
  EXPECT_EQ(Server.BoundPort(), Port);
  Client.Connect();
  Client.WriteLine("again");
  EXPECT_EQ(Client.ReadLn(kWaitMs), "again");
}

TEST_F(TcpTest, ShutdownWithFiftyIdleConnectionsEndsEveryThreadPromptly) {
  std::atomic<int> Disconnects{0};
  Server.OnExecute = [](const TTcpConnectionRef& C) { C->ReadLn(); };
  Server.OnDisconnect = [&](const TTcpConnectionRef&) { ++Disconnects; };
  Start();
  std::vector<std::unique_ptr<TTcpClient>> Clients;
  for (int I = 0; I < 50; ++I) {
    Clients.push_back(std::make_unique<TTcpClient>());
    AimAtServer(*Clients.back());
    Clients.back()->Connect();
  }
  ASSERT_TRUE(Connection(49));
  EXPECT_EQ(Server.ConnectionCount(), 50);

  auto Begin = std::chrono::steady_clock::now();
  Server.SetActive(false);
  auto Took = std::chrono::steady_clock::now() - Begin;
  EXPECT_LT(Took, std::chrono::seconds(5));  // a bound against hanging, not a measurement
  EXPECT_EQ(Disconnects.load(), 50);
  EXPECT_EQ(Server.ConnectionCount(), 0);
  for (auto& C : Clients) EXPECT_THROW(C->ReadLn(kWaitMs), EConnectionClosed);
}

TEST_F(TcpTest, DeactivatingOnTheMainThreadServesAHandlerWaitingInSynchronize) {
  std::atomic<bool> RanOnMain{false};
  Server.OnExecute = [&](const TTcpConnectionRef& C) {
    C->ReadLn();
    Synchronize([&] { RanOnMain = IsMainThread(); });
  };
  Start();
  Client.Connect();
  CheckSynchronize(0);  // nothing stale on the main thread's wake descriptor
  Client.WriteLine("go");
  Client.Flush();
  // The connection thread now waits for the main thread, which does not pump.
  ASSERT_TRUE(Testing::WaitForQueuedSynchronize());
  Server.SetActive(false);
  EXPECT_TRUE(RanOnMain);
  EXPECT_EQ(Server.ConnectionCount(), 0);
}

TEST_F(TcpTest, AHandlerExceptionClosesTheConnectionAndTheObjectOutlivesItsThread) {
  struct TRequestLike {
    TTcpConnectionRef Peer;  // refers back to the connection: a cycle until cleared
  };
  std::weak_ptr<TRequestLike> Request;
  std::mutex KeepLock;
  TTcpConnectionRef Kept;  // the library's reference beyond the thread
  std::atomic<bool> Disconnected{false};
  Server.OnConnect = [&](const TTcpConnectionRef& C) {
    auto R = std::make_shared<TRequestLike>(TRequestLike{C});
    Request = R;
    C->SetData(R);
    std::lock_guard<std::mutex> Lock(KeepLock);
    Kept = C;
  };
  Server.OnExecute = [](const TTcpConnectionRef& C) {
    if (C->ReadLn() == "fail") throw std::runtime_error("handler failed");
  };
  Server.OnDisconnect = [&](const TTcpConnectionRef& C) {
    EXPECT_TRUE(C->Data());  // still there for the library's last look
    Disconnected = true;
  };
  Start();
  Client.Connect();
  Client.WriteLine("ok");
  Client.WriteLine("fail");
  EXPECT_THROW(Client.ReadLn(kWaitMs), EConnectionClosed);
  ASSERT_TRUE(ProcessMessagesUntil([&] { return Disconnected.load(); }, kWaitMs));
  ASSERT_TRUE(ProcessMessagesUntil([&] { return Server.ConnectionCount() == 0; }, kWaitMs));

  TTcpConnectionRef C;
  {
    std::lock_guard<std::mutex> Lock(KeepLock);
    C = Kept;
  }
  EXPECT_TRUE(Request.expired());  // the slot was cleared, the cycle broken
  EXPECT_EQ(C->PeerIP(), "127.0.0.1");
  EXPECT_GT(C->PeerPort(), 0);
  EXPECT_FALSE(C->Connected());
  EXPECT_THROW(C->WriteLine("late answer"), EConnectionClosed);
  EXPECT_THROW(C->Flush(), EConnectionClosed);
  C->Disconnect();  // harmless once closed
}

TEST_F(TcpTest, WritingToAClosedPeerRaisesInsteadOfKillingTheProcess) {
  Server.OnConnect = [](const TTcpConnectionRef& C) { C->Disconnect(); };
  Start();
  Client.Connect();
  // The first send may still be accepted; the reset it provokes fails a later one.
  bool Raised = ProcessMessagesUntil(
      [&] {
        try {
          Client.WriteLine(std::string(1000, 'x'));
          Client.Flush();
          return false;
        } catch (const EConnectionClosed&) {
          return true;
        }
      },
      kWaitMs);
  EXPECT_TRUE(Raised);
}

TEST_F(TcpTest, DeactivatingFromAConnectionThreadIsRefusedNotADeadlock) {
  Server.OnExecute = [&](const TTcpConnectionRef& C) {
    C->ReadLn();
    try {
      Server.SetActive(false);
    } catch (const Exception&) {
      Log.Add("refused");
    }
  };
  Start();
  Client.Connect();
  Client.WriteLine("x");
  Client.Flush();
  ASSERT_TRUE(Log.WaitSize(1));
  EXPECT_TRUE(Server.Active());
}

// With the lead kept while serving, the thread whose connection has ended
// accepts the next one itself, and a connection that comes while it serves
// goes to another thread at once.
TEST_F(TcpTest, AThreadThatKeepsTheLeadAcceptsTheNextConnectionOrHandsItOn) {
  std::mutex Lock;
  std::vector<std::thread::id> Threads;  // of each connection, in order
  Server.SetKeepLeadWhileServing(true);
  Server.OnConnect = [&](const TTcpConnectionRef&) {
    std::lock_guard<std::mutex> Guard(Lock);
    Threads.push_back(std::this_thread::get_id());
  };
  Server.OnExecute = [](const TTcpConnectionRef& C) { C->WriteLine("echo " + C->ReadLn()); };
  Start();
  auto Exchange = [](TTcpClient& To, const std::string& Line) {
    To.WriteLine(Line);
    EXPECT_EQ(To.ReadLn(kWaitMs), "echo " + Line);
  };
  for (int I = 0; I < 5; ++I) {
    Client.Connect();
    Exchange(Client, "one by one");
    Client.Disconnect();
    ASSERT_TRUE(ProcessMessagesUntil([&] { return Server.ConnectionCount() == 0; }, kWaitMs));
  }
  Client.Connect();
  Exchange(Client, "first");  // its thread now waits for the next line
  TTcpClient Second;
  AimAtServer(Second);
  Second.Connect();
  Exchange(Second, "second");
  Exchange(Client, "first again");
  std::lock_guard<std::mutex> Guard(Lock);
  ASSERT_EQ(Threads.size(), 7u);
  for (size_t I = 1; I < 6; ++I) EXPECT_EQ(Threads[I], Threads[0]) << "connection " << I;
  EXPECT_NE(Threads[6], Threads[5]);
}

// A handler that waits on something other than its connection releases the
// lead first, and the server goes on accepting meanwhile.
TEST_F(TcpTest, AHandlerThatReleasesTheLeadMayWaitForTheNextConnection) {
  std::atomic<int> Connects{0};
  enum { kWaiting, kSawSecond, kTimedOut };
  std::atomic<int> FirstWait{kWaiting};
  Server.SetKeepLeadWhileServing(true);
  Server.OnConnect = [&](const TTcpConnectionRef&) {
    if (++Connects > 1) return;
    TTcpServer::ReleaseLead();
    const bool Saw = Testing::WaitOffMainUntil([&] { return Connects.load() > 1; }, kWaitMs);
    FirstWait = Saw ? kSawSecond : kTimedOut;
  };
  Start();
  TTcpServer::ReleaseLead();  // not a connection thread: nothing happens
  Client.Connect();
  ASSERT_TRUE(ProcessMessagesUntil([&] { return Connects.load() == 1; }, kWaitMs));
  TTcpClient Second;
  AimAtServer(Second);
  Second.Connect();
  ASSERT_TRUE(ProcessMessagesUntil([&] { return FirstWait.load() != kWaiting; }, 2 * kWaitMs));
  EXPECT_EQ(FirstWait.load(), kSawSecond);
  EXPECT_EQ(Connects.load(), 2);
}

// A connection's socket as its server's connection thread reads it: the
// wake is one that an earlier connection of the same thread used.
class StreamSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Peer = TRawSocket::ConnectTo(Listener.Port());
    ASSERT_TRUE(Peer);
    const int Fd = Listener.AcceptDescriptor();
    ASSERT_GE(Fd, 0);
    Socket = std::make_unique<Net::TStreamSocket>(static_cast<Net::TSocket>(Fd),
                                                  Net::TStreamSocket::TSending::Background,
                                                  Net::TStreamSocket::TReady::Nothing, Wake);
  }
  // Sends Bytes from another thread after a pause, so that a read has
  // found nothing and waits.
  void SendLater(std::string Bytes) {
    if (FLater.joinable()) FLater.join();
    FLater = std::thread([this, Bytes] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      Peer->Send(Bytes);
    });
  }
  void TearDown() override {
    if (FLater.joinable()) FLater.join();
  }

  TRawListener Listener;
  std::unique_ptr<TRawSocket> Peer;
  std::shared_ptr<Net::TWakePipe> Wake = std::make_shared<Net::TWakePipe>();
  std::unique_ptr<Net::TStreamSocket> Socket;

 private:
  std::thread FLater;
};

TEST_F(StreamSocketTest, ASignalLeftOnTheWakeByAnEarlierConnectionOnlyEndsAWaitEarly) {
  Wake->Signal();
  SendLater("late\r\n");
  std::string Line;
  ASSERT_TRUE(Socket->ReadLine(Line, kWaitMs));
  EXPECT_EQ(Line, "late");
  EXPECT_EQ(Socket->Wake(), Wake);
}

TEST_F(StreamSocketTest, OutputTheReadingThreadLeavesUnsentGoesWhileItWaitsForInput) {
  std::string Line;
  SendLater("first\r\n");  // the reading thread has waited once
  ASSERT_TRUE(Socket->ReadLine(Line, kWaitMs));
  // More than the connection holds while the peer reads nothing: most of it
  // is left to this thread's next wait, and only then does the peer answer.
  const std::string Text(64 * 1024 - 2, 'x');
  const size_t Lines = 256;
  for (size_t I = 0; I < Lines; ++I) Socket->WriteLine(Text);
  Socket->Flush();
  ASSERT_TRUE(Socket->HasUnsentOutput());
  std::thread Reader([&] {
    if (Peer->Skip(Lines * (Text.size() + 2), kWaitMs)) Peer->Send("done\r\n");
  });
  const bool Read = Socket->ReadLine(Line, kWaitMs);
  Reader.join();
  ASSERT_TRUE(Read);
  EXPECT_EQ(Line, "done");
}

// A socket that also watches others runs their handler once, when one of them
// has input; news of its own in the same wait goes first, for one wait only.
TEST_F(StreamSocketTest, AWatchedSocketsInputRunsTheHandlerOnceAfterOneWaitForTheSocketsOwn) {
  std::string Line;
  SendLater("first\r\n");  // past the first read, which looks before it waits
  ASSERT_TRUE(Socket->ReadLine(Line, kWaitMs));
  TRawListener Other;
  const std::vector<Net::TSocket> Watched{static_cast<Net::TSocket>(Other.Descriptor())};
  int Runs = 0;
  Socket->AlsoWatch(&Watched, [&] { ++Runs; });
  auto Caller = TRawSocket::ConnectTo(Other.Port());  // Other is readable from here on
  ASSERT_TRUE(Caller);
  const struct {
    std::string Line;
    int RunsAfter;
  } Reads[] = {{"own news first", 0}, {"then the handler", 1}, {"the watch has ended", 1}};
  for (const auto& R : Reads) {
    ASSERT_TRUE(Peer->Send(R.Line + "\r\n"));
    ASSERT_TRUE(Socket->ReadLine(Line, kWaitMs));
    EXPECT_EQ(Line, R.Line);
    EXPECT_EQ(Runs, R.RunsAfter) << R.Line;
  }
  // Nothing of its own: the handler runs at the first wait.
  Socket->AlsoWatch(&Watched, [&] { ++Runs; });
  SendLater("later\r\n");
  ASSERT_TRUE(Socket->ReadLine(Line, kWaitMs));
  EXPECT_EQ(Line, "later");
  EXPECT_EQ(Runs, 2);
}

}  // namespace
}  // namespace KivTrans2
