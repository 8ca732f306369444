// Load: many clients at once against one server in another process, which
// serves one request per tick with Interval 0. Every answer must reach the
// client that asked, be the echo of its own request, and none may be lost.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "load/load_support.h"
#include "support/echo_server.h"
#include "support/temp_dir.h"

namespace KivTrans2 {
namespace {

using Testing::kRequestsPerClient;
using Testing::NowMs;
using Testing::TClientFleet;

// Every client sends its next request as soon as its previous exchange has
// ended, until each has sent PerClient. Prints and records the figures.
void RunLoad(TClientFleet& Fleet, int PerClient, const std::string& Label) {
  const int Total = Fleet.Size() * PerClient;
  const int64_t Start = NowMs();
  for (int I = 0; I < Fleet.Size(); ++I) Fleet.Send(I);
  const bool Done = Fleet.Pump([&] { return Fleet.Ended() == Total; }, 240000,
                               [&](int I) {
                                 if (Fleet.Sent(I) < PerClient) Fleet.Send(I);
                               });
  const double Seconds = static_cast<double>(NowMs() - Start) / 1000.0;
  const int Lost = Total - Fleet.Answered;
  std::printf("[load] %s: %d clients x %d requests = %d, answered %d, lost %d, wrong %d, %.2f s\n",
              Label.c_str(), Fleet.Size(), PerClient, Total, Fleet.Answered, Lost, Fleet.Wrong,
              Seconds);
  ::testing::Test::RecordProperty("requests", Total);
  ::testing::Test::RecordProperty("lost", Lost);
  ::testing::Test::RecordProperty("milliseconds", static_cast<int>(Seconds * 1000));
  EXPECT_TRUE(Done) << Fleet.Ended() << " of " << Total << " exchanges ended";
  EXPECT_EQ(Fleet.Answered, Total);
  EXPECT_EQ(Fleet.Wrong, 0);
  EXPECT_EQ(Fleet.Failed, 0) << Fleet.LastError;
  EXPECT_EQ(Fleet.TimeOuts, 0);
  EXPECT_EQ(Fleet.Doubled, 0);
}

class TcpLoadTest : public ::testing::TestWithParam<bool> {};

TEST_P(TcpLoadTest, TwoHundredConnectionsFiftyRequestsEachNoneLostNoneMisdelivered) {
  const bool AutoConnect = GetParam();
  // Interval 0: one request per tick, ticks back to back.
  Testing::TEchoServerProcess Server(/*UseTCP=*/true, "", /*Interval=*/0);
  ASSERT_TRUE(Server.Ready());
  const int Port = Server.Port();
  TClientFleet Fleet(200, [&](TKivConnection* C, int) {
    C->SetHost("127.0.0.1");
    C->SetPort(Port);
    C->SetAutoConnect(AutoConnect);
    // The test counts lost answers, not slow ones: under ThreadSanitizer 200
    // clients can wait longer than the default window for their turn.
    C->SetAnswerTimeout(60000);
  });
  if (!AutoConnect)
    for (int I = 0; I < Fleet.Size(); ++I) Fleet.Connection(I)->Connect();
  RunLoad(Fleet, kRequestsPerClient, AutoConnect ? "TCP, AutoConnect" : "TCP, kept connections");
  if (!AutoConnect) {
    for (int I = 0; I < Fleet.Size(); ++I) EXPECT_TRUE(Fleet.Connection(I)->Connected());
  }
}

INSTANTIATE_TEST_SUITE_P(BothModes, TcpLoadTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& Info) {
                           return Info.param ? "AutoConnect" : "KeptConnection";
                         });

TEST(FsLoadTest, TwentyClientsInOneDirectoryFiftyRequestsEachNoneLost) {
  Testing::TTempDir Dir;
  Testing::TEchoServerProcess Server(/*UseTCP=*/false, Dir.Path(), /*Interval=*/0);
  ASSERT_TRUE(Server.Ready());
  TClientFleet Fleet(20, [&](TKivConnection* C, int) {
    C->SetUseTCP(false);
    C->SetServerDir(Dir.Path());
    C->SetAnswerTimeout(60000);  // as above: slow answers are not lost ones
  });
  RunLoad(Fleet, kRequestsPerClient, "FS, one directory");
}

}  // namespace
}  // namespace KivTrans2
