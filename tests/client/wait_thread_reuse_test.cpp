// A connection's answer wait outlives its exchange and takes the next one; each
// exchange still starts afresh.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "KivTrans2/client/kiv_client.h"
#include "KivTrans2/client/kiv_connection.h"
#include "KivTrans2/host/sysutils.h"
#include "KivTrans2/host/thread.h"
#include "KivTrans2/message/kiv_errors.h"
#include "KivTrans2/message/line_codec.h"
#include "support/client_fixture.h"
#include "support/net_support.h"
#include "support/temp_dir.h"

namespace KivTrans2 {
namespace {

using Testing::TLineServer;
using Lines = std::vector<std::string>;

const std::string M = std::string(1, kDataMarker);

class WaitReuseTest : public Testing::TClientFixture {
 protected:
  // The code of the request that connection Index sent last.
  std::string LastCode(const TLineServer& Peer, size_t Index) {
    std::string Code;
    for (const std::string& L : Peer.Received(Index))
      if (L.rfind("@cod ", 0) == 0) Code = L.substr(5);
    return Code;
  }
};

TEST_F(WaitReuseTest, EachExchangeInARowGetsItsOwnOutcome) {
  TLineServer Peer;
  Conn->SetPort(Peer.Port());
  // Answered and given up in silence, by turns, one connection each
  // (AutoConnect): whether the next exchange's wait runs on the thread of the
  // previous one or on a new thread, it starts from nothing.
  Lines Expected;
  for (size_t Index = 0; Index < 8; ++Index) {
    const bool Answered = Index % 2 == 0;
    // The window is read afresh by each wait: long for an answer, short for
    // the silence.
    Conn->SetAnswerTimeout(Answered ? 60000 : 100);
    Client->Request();
    if (Answered) {
      ASSERT_TRUE(Peer.WaitForLines(4, Index));
      Peer.Send({"@answer", "@cod " + LastCode(Peer, Index), M + std::to_string(Index), "@end"},
                Index);
      Expected.push_back("Client1 answer " + std::to_string(Index));
      Expected.push_back("Client1 end True");
    } else {
      Expected.push_back("Client1 timeout True False");
      Expected.push_back("Client1 end False");
    }
    ASSERT_TRUE(WaitEvents(Expected.size()));
    ASSERT_EQ(Events, Expected);
    EXPECT_TRUE(ProcessMessagesUntil([&] { return !Conn->Busy(); }, 5000));
  }
}

// Between exchanges on a kept connection the thread waits on the connection
// itself, and the next exchange is handed to it there without waking it. That
// exchange still gets its whole answer window, counted from its request and
// not from when the thread began to wait (a window long before the request),
// and an exchange that will not answer on that connection (a file exchange)
// still gets the thread's attention at once.
class KeptIdleTest : public WaitReuseTest {
 protected:
  static constexpr int kWindowMs = 1000;
  // Well below two windows: the next window of a wait that began before the
  // request would end after twice kWindowMs.
  static constexpr int64_t kLateMs = kWindowMs * 17 / 10;

  // A kept connection to Peer with one answered exchange behind it (the
  // Before events of earlier exchanges before its two).
  void AnswerOneOnAKeptConnection(TLineServer& Peer, size_t Before = 0) {
    Conn->SetPort(Peer.Port());
    Conn->SetAutoConnect(false);
    Conn->Connect();
    Conn->SetAnswerTimeout(kWindowMs);
    Client->Request();
    ASSERT_TRUE(Peer.WaitForLines(4));
    Peer.Send({"@answer", "@cod " + LastCode(Peer, 0), M + "first", "@end"});
    ASSERT_TRUE(WaitEvents(Before + 2));
    ASSERT_EQ(Lines(Events.begin() + static_cast<std::ptrdiff_t>(Before), Events.end()),
              (Lines{"Client1 answer first", "Client1 end True"}));
  }

  // Requests at once and returns how long until the exchange ended (when
  // there are Count events).
  int64_t SilentExchangeMs(size_t Count = 4) {
    const int64_t Start = TickCountMs();
    Client->Request();
    EXPECT_TRUE(WaitEvents(Count));
    return TickCountMs() - Start;
  }
};

TEST_F(KeptIdleTest, TheNextSilentExchangeTimesOutOneWindowAfterItsRequest) {
  TLineServer Peer;
  AnswerOneOnAKeptConnection(Peer);
  const int64_t Took = SilentExchangeMs();
  EXPECT_EQ(Events, (Lines{"Client1 answer first", "Client1 end True", "Client1 timeout True False",
                           "Client1 end False"}));
  EXPECT_GE(Took, kWindowMs - 50);  // millisecond rounding on both ends
  EXPECT_LT(Took, kLateMs);
}

TEST_F(KeptIdleTest, AFileExchangeAfterItIsAwaitedAtOnce) {
  TLineServer Peer;
  Testing::TTempDir Dir;  // no server: file exchanges time out
  Conn->SetServerDir(Dir.Path());
  // How long a silent file exchange takes here, on a thread that starts on it.
  Conn->SetUseTCP(false);
  Conn->SetAnswerTimeout(kWindowMs);
  const int64_t Alone = SilentExchangeMs(2);
  Conn->SetUseTCP(true);
  AnswerOneOnAKeptConnection(Peer, 2);
  Conn->SetUseTCP(false);
  const int64_t After = SilentExchangeMs(6);
  EXPECT_EQ(Events,
            (Lines{"Client1 timeout True False", "Client1 end False", "Client1 answer first",
                   "Client1 end True", "Client1 timeout True False", "Client1 end False"}));
  EXPECT_LT(After, Alone + kLateMs - kWindowMs);
}

TEST_F(KeptIdleTest, TheNextAnswerEndsTheExchangeAndTheConnectionStaysKept) {
  TLineServer Peer;
  AnswerOneOnAKeptConnection(Peer);
  for (int I = 0; I < 3; ++I) {
    Client->Request();
    ASSERT_TRUE(Peer.WaitForLines(static_cast<size_t>(4 * (I + 2))));
    Peer.Send({"@answer", "@cod " + LastCode(Peer, 0), M + std::to_string(I), "@end"});
    ASSERT_TRUE(WaitEvents(static_cast<size_t>(2 * (I + 2))));
    EXPECT_EQ(Events[static_cast<size_t>(2 * (I + 1))], "Client1 answer " + std::to_string(I));
  }
  EXPECT_EQ(Peer.Connections(), 1u);
}

// The thread waiting on the kept connection between exchanges stands in for
// the connection check of the next request: the server's close ends its wait,
// so that request is refused and nothing is sent.
TEST_F(KeptIdleTest, ARequestAfterTheServerClosedTheKeptConnectionIsRefused) {
  TLineServer Peer;
  AnswerOneOnAKeptConnection(Peer);
  Peer.Drop();
  // Ample time for the waiting thread to see the end, also under Wine.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  try {
    Client->Request();
    FAIL() << "the request went out on a closed connection";
  } catch (const ETCPError& E) {
    EXPECT_EQ(E.Message(), "Connection1 is not connected.");
  }
  EXPECT_FALSE(Conn->Busy());
  EXPECT_EQ(Peer.Received(0).size(), 4u);
}

}  // namespace
}  // namespace KivTrans2
