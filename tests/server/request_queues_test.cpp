#include "KivTrans2/server/request_queues.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "KivTrans2/host/net_settings.h"
#include "KivTrans2/message/line_codec.h"
#include "KivTrans2/message/request.h"

namespace KivTrans2 {
namespace {

using TRequestPtr = std::shared_ptr<TRequest>;
using Lines = std::vector<std::string>;

const std::string M = std::string(1, kDataMarker);  // the data-line marker

// Keeps a request limit at Value for the scope and restores it after.
class TLimit {
 public:
  using TSetter = void (*)(size_t);
  TLimit(TSetter Set, size_t Old, size_t Value) : FSet(Set), FOld(Old) { Set(Value); }
  ~TLimit() { FSet(FOld); }

 private:
  TSetter FSet;
  size_t FOld;
};

class TOwner : public TRequestOwner {
 public:
  bool GetUseTCP() const override { return true; }
};

class TNullSink : public TLineSink {
 public:
  void WriteLine(const std::string&) override {}
};

// A TCP request as its connection makes it (Peer set), and one from a file.
class RequestQueuesTest : public ::testing::Test {
 protected:
  TRequestPtr TcpRequest() {
    auto R = std::make_shared<TRequest>(&Owner);
    R->Peer = std::make_shared<TNullSink>();
    return R;
  }
  TRequestPtr FileRequest(int Priority) {
    auto R = std::make_shared<TRequest>(&Owner);
    R->Priority = Priority;
    return R;
  }
  // Feeds Lines to R the way its connection thread does; false once one of
  // them is not kept.
  bool Feed(const TRequestPtr& R, const Lines& L) {
    for (const std::string& Line : L) {
      const bool Kept = Queues.Intake(R, Line, Destroying, Stopping, nullptr).Kept;
      EXPECT_TRUE(Queues.PlacesAgreeForTest()) << "after " << Line;
      if (!Kept) return false;
    }
    return true;
  }
  // Every test ends with the records counting each request's places right.
  void TearDown() override { EXPECT_TRUE(Queues.PlacesAgreeForTest()); }

  TOwner Owner;
  TRequestQueues Queues{3};
  std::atomic<bool> Destroying{false};
  std::atomic<bool> Stopping{false};
};

TEST_F(RequestQueuesTest, MostUrgentOldestFirstAndOutOfRangePrioritiesClamped) {
  auto Low = FileRequest(3), Urgent1 = FileRequest(1), Urgent2 = FileRequest(1);
  auto TooHigh = FileRequest(9), TooLow = FileRequest(-4);
  for (const auto& R : {Low, Urgent1, TooHigh, Urgent2, TooLow}) EXPECT_TRUE(Queues.Add(R));
  EXPECT_EQ(Queues.Count(1), 3);
  EXPECT_EQ(Queues.Count(3), 2);
  EXPECT_EQ(Queues.Count(0), 0);
  EXPECT_EQ(Queues.Count(4), 0);
  std::vector<TRequestPtr> Served;
  int Priority = 0;
  for (int Tick = 0; Tick < 10; ++Tick) {
    auto R = Queues.Next(Priority, true);
    if (!R) break;
    EXPECT_EQ(Priority, R->Priority);
    Queues.Finish(Priority, R);
    Served.push_back(R);
  }
  EXPECT_EQ(Served, (std::vector<TRequestPtr>{Urgent1, Urgent2, TooLow, Low, TooHigh}));
  EXPECT_TRUE(Queues.Idle());
}

TEST_F(RequestQueuesTest, ResizeOnlyWhileIdle) {
  Queues.Add(FileRequest(2));
  EXPECT_FALSE(Queues.Resize(5));
  EXPECT_EQ(Queues.Count(2), 1);
  Queues.Clear();
  EXPECT_TRUE(Queues.Resize(5));
  Queues.Add(FileRequest(5));
  EXPECT_EQ(Queues.Count(5), 1);
}

TEST_F(RequestQueuesTest, ConversationGoesFromIncomingToItsQueueOnce) {
  auto R = TcpRequest();
  ASSERT_TRUE(Feed(R, {"@request", "@cod 7", "@prior2", M + "a", "@emptystring", "@cs-end"}));
  EXPECT_EQ(Queues.IncomingCount(), 1);
  EXPECT_EQ(Queues.Count(2), 0);
  const auto End = Queues.Intake(R, "@end", Destroying, Stopping, nullptr);
  EXPECT_TRUE(End.Applied && End.Kept && End.Wake);
  EXPECT_EQ(Queues.IncomingCount(), 0);
  EXPECT_EQ(Queues.Count(2), 1);
  EXPECT_EQ(R->Code, 7);
  EXPECT_EQ(R->Lines, (Lines{M + "a", "", "@cs-end"}));
  // A repeated "@end" moves the request to its latest priority, never twice.
  ASSERT_TRUE(Feed(R, {"@prior1", "@end"}));
  EXPECT_EQ(Queues.Count(1), 1);
  EXPECT_EQ(Queues.Count(2), 0);
  EXPECT_TRUE(Queues.ListsHoldOnly(R.get()));
  // The connection's next "@request" starts afresh: nothing held, nothing queued.
  EXPECT_GT(Queues.HeldBytes(), 0u);
  ASSERT_TRUE(Feed(R, {"@request"}));
  EXPECT_TRUE(R->Lines.empty());
  EXPECT_EQ(Queues.HeldBytes(), 0u);
  EXPECT_EQ(Queues.Count(1), 0);
  EXPECT_EQ(Queues.IncomingCount(), 1);
}

TEST_F(RequestQueuesTest, IntakeLimitsDropTheRequestAndReleaseItsBytes) {
  const size_t Entry = 1 + kRequestEntryOverhead;  // M + "x" and its keeping
  struct TCase {
    const char* Name;
    TLimit::TSetter Set;
    size_t (*Get)();
  };
  for (const TCase& C : {TCase{"entries", SetMaxRequestEntries, MaxRequestEntries},
                         TCase{"bytes", SetMaxRequestBytes, MaxRequestBytes},
                         TCase{"server bytes", SetMaxTotalRequestBytes, MaxTotalRequestBytes}}) {
    SCOPED_TRACE(C.Name);
    // Two entries fit, the third crosses the limit.
    TLimit Limit(C.Set, C.Get(), C.Set == SetMaxRequestEntries ? 2 : 2 * (Entry + 1));
    auto R = TcpRequest();
    ASSERT_TRUE(Feed(R, {"@request", M + "x", M + "x"}));
    EXPECT_EQ(Queues.HeldBytes(), 2 * (Entry + 1));
    EXPECT_FALSE(Feed(R, {M + "x"}));
    EXPECT_TRUE(R->Lines.empty());
    EXPECT_EQ(Queues.IncomingCount(), 0);
    EXPECT_EQ(Queues.HeldBytes(), 0u);
  }
}

// A connection hands over every line that came in together in one call.
TEST_F(RequestQueuesTest, LinesThatCameTogetherAreTakenInOrderAndStopAtADrop) {
  auto R = TcpRequest();
  Lines Whole{"@request", "@cod 3", "@prior2", M + "a", M + "b", "@end"};
  using K = TServerLineKind;
  std::vector<K> Seen;
  const auto Result =
      Queues.Intake(R, Whole, Destroying, Stopping, [&](K Kind) { Seen.push_back(Kind); });
  EXPECT_TRUE(Result.Applied && Result.Kept && Result.Wake);
  EXPECT_EQ(Seen, (std::vector<K>{K::Request, K::Cod, K::Prior, K::Data, K::Data, K::End}));
  EXPECT_EQ(Queues.Count(2), 1);
  EXPECT_EQ(R->Lines, (Lines{M + "a", M + "b"}));
  // The line that crosses a limit drops the request; the "@end" after it in
  // the same call must not queue what is left of it.
  TLimit Limit(SetMaxRequestEntries, MaxRequestEntries(), 2);
  auto Big = TcpRequest();
  Lines Over{"@request", M + "x", M + "x", M + "x", "@end"};
  const auto Dropped = Queues.Intake(Big, Over, Destroying, Stopping, nullptr);
  EXPECT_FALSE(Dropped.Kept);
  EXPECT_FALSE(Dropped.Wake);
  EXPECT_TRUE(Big->Lines.empty());
  EXPECT_TRUE(Queues.ListsHoldOnly(R.get()));
}

TEST_F(RequestQueuesTest, ServerBudgetIsSharedByConnections) {
  const size_t Entry = 2 + kRequestEntryOverhead;
  TLimit Limit(SetMaxTotalRequestBytes, MaxTotalRequestBytes(), 3 * Entry);
  auto A = TcpRequest(), B = TcpRequest();
  ASSERT_TRUE(Feed(A, {"@request", M + "a", M + "a"}));
  ASSERT_TRUE(Feed(B, {"@request", M + "b"}));
  EXPECT_FALSE(Feed(B, {M + "b"}));
  EXPECT_EQ(A->Lines.size(), 2u);
  // A connection going away gives its share back.
  Queues.Delete(A.get());
  EXPECT_EQ(Queues.HeldBytes(), 0u);
  EXPECT_TRUE(Feed(B, {"@request", M + "b", M + "b", M + "b"}));
}

TEST_F(RequestQueuesTest, AnsweredTcpRequestIsReleasedUnlessQueuedAgain) {
  auto R = TcpRequest();
  ASSERT_TRUE(Feed(R, {"@request", "@prior1", M + "a", "@end"}));
  int Priority = 0;
  ASSERT_EQ(Queues.Next(Priority, true), R);
  bool Empty = false;
  EXPECT_TRUE(Queues.Finish(Priority, R, &Empty));
  EXPECT_TRUE(Empty);
  EXPECT_TRUE(R->Lines.empty());
  EXPECT_EQ(Queues.HeldBytes(), 0u);
  // Queued again (a repeated "@end" at another priority) while answered: it
  // stays listed and keeps its entries, and the queues are not empty.
  auto S = TcpRequest();
  ASSERT_TRUE(Feed(S, {"@request", "@prior1", M + "s", "@end"}));
  ASSERT_EQ(Queues.Next(Priority, false), S);
  ASSERT_TRUE(Feed(S, {"@prior2", "@end"}));
  EXPECT_FALSE(Queues.Finish(1, S, &Empty));
  EXPECT_FALSE(Empty);
  EXPECT_EQ(Queues.Count(2), 1);
  EXPECT_EQ(S->Lines, Lines{M + "s"});
  // A request from a file has no connection to free.
  auto F = FileRequest(1);
  Queues.Add(F);
  ASSERT_EQ(Queues.Next(Priority, true), F);
  EXPECT_FALSE(Queues.Finish(Priority, F));
}

// An answered request's entries are freed by its connection's thread, which
// made them: a small request's wait for the connection's next lines (or its
// end), and never come back into the request.
TEST_F(RequestQueuesTest, AnsweredEntriesAreFreedByTheConnectionsNextLines) {
  auto Answer = [&](const TRequestPtr& R) {
    int Priority = 0;
    ASSERT_EQ(Queues.Next(Priority, true), R);
    EXPECT_TRUE(Queues.Finish(Priority, R));
    EXPECT_TRUE(R->Lines.empty());
  };
  auto R = TcpRequest();
  ASSERT_TRUE(Feed(R, {"@request", "@prior1", M + "a", M + "b", "@end"}));
  Answer(R);
  EXPECT_EQ(Queues.SpentEntriesForTest(), 2u);
  // The next lines, even without "@request", start from no entries.
  ASSERT_TRUE(Feed(R, {M + "c", "@end"}));
  EXPECT_EQ(R->Lines, Lines{M + "c"});
  EXPECT_EQ(Queues.SpentEntriesForTest(), 0u);
  Answer(R);
  EXPECT_EQ(Queues.SpentEntriesForTest(), 1u);
  Queues.Delete(R.get());  // the connection ends
  EXPECT_EQ(Queues.SpentEntriesForTest(), 0u);
  // A large request's entries go at once.
  auto Large = TcpRequest();
  ASSERT_TRUE(Feed(Large, {"@request", "@prior1", M + std::string(5000, 'x'), "@end"}));
  Answer(Large);
  EXPECT_EQ(Queues.SpentEntriesForTest(), 0u);
  EXPECT_EQ(Queues.HeldBytes(), 0u);
}

// Each connection's request is looked for only in the lists its record says
// it stands in: the records must follow every way into and out of the lists.
TEST_F(RequestQueuesTest, ManyRequestsLeaveTheListsWhicheverWayTheyGo) {
  std::vector<TRequestPtr> R;
  for (int Prior : {1, 2, 1, 3, 1}) {
    R.push_back(TcpRequest());
    ASSERT_TRUE(Feed(R.back(), {"@request", "@prior" + std::to_string(Prior), M + "x", "@end"}));
  }
  auto Counts = [&] {
    return std::vector<int>{Queues.IncomingCount(), Queues.Count(1), Queues.Count(2),
                            Queues.Count(3)};
  };
  EXPECT_EQ(Counts(), (std::vector<int>{0, 3, 1, 1}));
  // A new request on a queued one's connection takes it out of its queue.
  ASSERT_TRUE(Feed(R[3], {"@request"}));
  EXPECT_EQ(Counts(), (std::vector<int>{1, 3, 1, 0}));
  // A connection that ends takes its request out, from the middle of a queue.
  Queues.Delete(R[2].get());
  EXPECT_EQ(Counts(), (std::vector<int>{1, 2, 1, 0}));
  // The head answered; another request moved to the queue of its new priority.
  int Priority = 0;
  ASSERT_EQ(Queues.Next(Priority, true), R[0]);
  EXPECT_TRUE(Queues.Finish(Priority, R[0]));
  ASSERT_TRUE(Feed(R[4], {"@prior2", "@end"}));
  EXPECT_EQ(Counts(), (std::vector<int>{1, 0, 2, 0}));
  ASSERT_EQ(Queues.Next(Priority, true), R[1]);
  EXPECT_TRUE(Queues.Finish(Priority, R[1]));
  // Queued as a file would be, then taken out by its connection's lines.
  Queues.Add(R[0]);
  EXPECT_EQ(Counts(), (std::vector<int>{1, 1, 1, 0}));
  ASSERT_TRUE(Feed(R[0], {"@request"}));
  EXPECT_EQ(Counts(), (std::vector<int>{2, 0, 1, 0}));
  // Emptied lists: each request comes back once.
  Queues.Clear();
  EXPECT_TRUE(Queues.PlacesAgreeForTest());
  for (const TRequestPtr& Each : R) ASSERT_TRUE(Feed(Each, {"@request", "@prior3", "@end"}));
  EXPECT_EQ(Counts(), (std::vector<int>{0, 0, 0, 5}));
  for (const TRequestPtr& Each : R) Queues.Delete(Each.get());
  EXPECT_TRUE(Queues.Idle());
  EXPECT_EQ(Queues.HeldBytes(), 0u);
}

TEST_F(RequestQueuesTest, ConnectionGoingAwayWithRequestsQueued) {
  auto R = TcpRequest(), Other = FileRequest(1);
  ASSERT_TRUE(Feed(R, {"@request", "@prior1", M + "a", "@end"}));
  Queues.Add(Other);
  ASSERT_TRUE(Feed(R, {"@request", M + "b"}));  // its next request, still arriving
  ASSERT_TRUE(Feed(R, {"@prior1", "@end"}));
  int Priority = 0;
  ASSERT_EQ(Queues.Next(Priority, true), Other);
  Queues.Delete(R.get());
  EXPECT_EQ(Queues.Count(1), 1);  // only Other, being answered
  EXPECT_EQ(Queues.IncomingCount(), 0);
  EXPECT_EQ(Queues.HeldBytes(), 0u);
  Queues.Finish(Priority, Other);
  EXPECT_TRUE(Queues.Idle());
  EXPECT_EQ(Queues.Next(Priority, true), nullptr);
}

TEST_F(RequestQueuesTest, LinesAreHeldBackWhileTheirRequestIsAnswered) {
  auto R = TcpRequest();
  ASSERT_TRUE(Feed(R, {"@request", "@prior1", M + "a", "@end"}));
  int Priority = 0;
  ASSERT_EQ(Queues.Next(Priority, true), R);
  // The connection's next request begins while the answer is written.
  auto Next = std::async(std::launch::async, [&] {
    return Queues.Intake(R, "@request", Destroying, Stopping, nullptr);
  });
  EXPECT_EQ(Next.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(R->Lines, Lines{M + "a"});  // the answer still reads its request
  Queues.Finish(Priority, R);
  ASSERT_EQ(Next.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(Next.get().Applied);
  EXPECT_EQ(Queues.IncomingCount(), 1);
}

TEST_F(RequestQueuesTest, HeldBackLineIsIgnoredWhenTheServerGoesAway) {
  auto R = TcpRequest();
  ASSERT_TRUE(Feed(R, {"@request", "@prior1", "@end"}));
  int Priority = 0;
  ASSERT_EQ(Queues.Next(Priority, true), R);
  auto Next = std::async(std::launch::async, [&] {
    return Queues.Intake(R, "@request", Destroying, Stopping, nullptr);
  });
  EXPECT_EQ(Next.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  Stopping = true;
  Destroying = true;
  Queues.WakeHeldBack();
  ASSERT_EQ(Next.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(Next.get().Applied);
  EXPECT_EQ(Queues.IncomingCount(), 0);
}

}  // namespace
}  // namespace KivTrans2
