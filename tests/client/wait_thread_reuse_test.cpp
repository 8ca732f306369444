// A connection's answer wait outlives its exchange and takes the next one; each
// exchange still starts afresh.
#include <gtest/gtest.h>

#include "KivTrans2/client/kiv_client.h"
#include "KivTrans2/client/kiv_connection.h"
#include "KivTrans2/host/sysutils.h"
#include "KivTrans2/host/thread.h"
#include "KivTrans2/message/line_codec.h"
#include "support/client_fixture.h"
#include "support/net_support.h"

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

}  // namespace
}  // namespace KivTrans2
