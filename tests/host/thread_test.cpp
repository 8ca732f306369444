#include "KivTrans2/host/thread.h"

#include <gtest/gtest.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#endif

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "KivTrans2/host/exceptions.h"
#include "support/thread_rules.h"

namespace KivTrans2 {
namespace {

// A thread whose body is a lambda.
class TLambdaThread : public TThread {
 public:
  explicit TLambdaThread(std::function<void(TLambdaThread&)> Body) : FBody(std::move(Body)) {}
  ~TLambdaThread() override {
    Terminate();
    WaitFor();
  }

 protected:
  void Execute() override { FBody(*this); }

 private:
  std::function<void(TLambdaThread&)> FBody;
};

TEST(SynchronizeTest, RunsOnTheMainThreadAndWaits) {
  std::atomic<bool> RanOnMain{false};
  std::atomic<bool> Returned{false};
  TLambdaThread T([&](TLambdaThread&) {
    EXPECT_FALSE(IsMainThread());
    Synchronize([&] { RanOnMain = IsMainThread(); });
    Returned = true;
  });
  T.Start();
  ASSERT_TRUE(ProcessMessagesUntil([&] { return Returned.load(); }, 10000));
  EXPECT_TRUE(RanOnMain);
}

TEST(SynchronizeTest, CalledOnTheMainThreadRunsAtOnce) {
  bool Ran = false;
  Synchronize([&] { Ran = true; });
  EXPECT_TRUE(Ran);
}

TEST(SynchronizeTest, ExceptionTravelsBackToTheCallingThread) {
  std::string Caught;
  bool RightType = false;
  TLambdaThread T([&](TLambdaThread&) {
    try {
      Synchronize([] { throw EConvertError("'x' is not a valid integer value"); });
    } catch (const EConvertError& E) {
      RightType = true;
      Caught = E.Message();
    } catch (...) {
    }
  });
  T.Start();
  T.WaitFor();  // serves the queued call while it waits
  EXPECT_TRUE(RightType);
  EXPECT_EQ(Caught, "'x' is not a valid integer value");
}

TEST(SynchronizeTest, WaitForOnTheMainThreadServesAThreadInsideSynchronize) {
  // Without serving, the main thread would join a thread that waits for it.
  std::vector<int> Order;  // touched only on the main thread
  TLambdaThread T([&](TLambdaThread&) {
    for (int I = 0; I < 3; ++I) Synchronize([&, I] { Order.push_back(I); });
  });
  T.Start();
  T.WaitFor();
  EXPECT_TRUE(T.Finished());
  EXPECT_EQ(Order, (std::vector<int>{0, 1, 2}));
}

TEST(SynchronizeTest, ACallThatServesTheQueueItselfLeavesNothingToRunAgain) {
  // As an event that destroys a component whose thread waits in Synchronize:
  // the destructor's WaitFor runs what was queued behind the event.
  std::vector<int> Ran;
  QueueOnMainThread([&] {
    Ran.push_back(1);
    CheckSynchronize();
  });
  QueueOnMainThread([&] { Ran.push_back(2); });
  QueueOnMainThread([&] { Ran.push_back(3); });
  EXPECT_TRUE(CheckSynchronize());
  EXPECT_EQ(Ran, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(CheckSynchronize());
}

TEST(SynchronizeTest, CallsFromManyThreadsRunOneAtATime) {
  int Counter = 0;  // not atomic: a race here is what the sanitizer would report
  int Inside = 0, MaxInside = 0;
  std::vector<std::unique_ptr<TLambdaThread>> Threads;
  for (int I = 0; I < 8; ++I) {
    Threads.push_back(std::make_unique<TLambdaThread>([&](TLambdaThread&) {
      for (int K = 0; K < 50; ++K)
        Synchronize([&] {
          ++Inside;
          MaxInside = std::max(MaxInside, Inside);
          ++Counter;
          --Inside;
        });
    }));
  }
  for (auto& T : Threads) T->Start();
  for (auto& T : Threads) T->WaitFor();
  EXPECT_EQ(Counter, 400);
  EXPECT_EQ(MaxInside, 1);
}

// Whether the main thread's wake handle is signalled within TimeoutMs.
bool WakeSignalled(int TimeoutMs) {
#if defined(_WIN32)
  return ::WaitForSingleObject(MainThreadWakeFd(), static_cast<DWORD>(TimeoutMs)) == WAIT_OBJECT_0;
#else
  struct pollfd P = {MainThreadWakeFd(), POLLIN, 0};
  return ::poll(&P, 1, TimeoutMs) == 1;
#endif
}

TEST(SynchronizeTest, WakeFdAndHookSignalQueuedWork) {
  std::atomic<int> Hooked{0};
  SetMainThreadWakeHook([&] { ++Hooked; });
  std::atomic<bool> Done{false};
  TLambdaThread T([&](TLambdaThread&) {
    Synchronize([] {});
    Done = true;
  });
  T.Start();
  ASSERT_TRUE(WakeSignalled(10000));
  EXPECT_TRUE(CheckSynchronize(0));
  ASSERT_TRUE(ProcessMessagesUntil([&] { return Done.load(); }, 10000));
  SetMainThreadWakeHook(nullptr);
  EXPECT_GE(Hooked.load(), 1);
  // Drained: nothing is left to signal.
  EXPECT_FALSE(WakeSignalled(0));
}

// An application clears its hook and then destroys what the hook uses: a
// call of that hook still running on a queuing thread must have returned.
TEST(SynchronizeTest, ClearingTheHookWaitsForACallInProgressButNotForItself) {
  std::atomic<bool> Inside{false}, Release{false}, Returned{false};
  SetMainThreadWakeHook([&] {
    Inside = true;
    while (!Release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Returned = true;
  });
  TLambdaThread Queuer([](TLambdaThread&) { QueueOnMainThread([] {}); });
  Queuer.Start();
  ASSERT_TRUE(ProcessMessagesUntil([&] { return Inside.load(); }, 10000));
  std::thread Releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Release = true;
  });
  SetMainThreadWakeHook(nullptr);
  EXPECT_TRUE(Returned);
  Releaser.join();
  Queuer.WaitFor();
  // A hook may replace itself without waiting for its own call.
  std::atomic<int> Calls{0};
  SetMainThreadWakeHook([&] {
    SetMainThreadWakeHook(nullptr);
    ++Calls;
  });
  TLambdaThread Second([](TLambdaThread&) { QueueOnMainThread([] {}); });
  Second.Start();
  Second.WaitFor();
  EXPECT_EQ(Calls.load(), 1);
  CheckSynchronize(0);
}

TEST(ThreadTest, CreatedSuspendedStartedOnceAndTerminatedOnRequest) {
  std::atomic<int> Runs{0};
  TLambdaThread T([&](TLambdaThread& Self) {
    ++Runs;
    while (!Self.Terminated()) Sleep(1);
  });
  EXPECT_FALSE(T.Started());
  T.Start();
  T.Start();
  T.Terminate();
  T.WaitFor();
  T.WaitFor();
  EXPECT_EQ(Runs.load(), 1);
  EXPECT_TRUE(T.Finished());
}

TEST(ThreadTest, ExceptionLeavingTheBodyIsKeptNotFatal) {
  TLambdaThread T([](TLambdaThread&) { throw std::runtime_error("boom"); });
  T.Start();
  T.WaitFor();
  ASSERT_TRUE(T.FatalException());
  EXPECT_THROW(std::rethrow_exception(T.FatalException()), std::runtime_error);
}

TEST(ThreadTest, WaitForOnANeverStartedThreadReturns) {
  TLambdaThread T([](TLambdaThread&) {});
  T.WaitFor();
  EXPECT_FALSE(T.Finished());
}

// A signal sent to the process (SIGINT, SIGTERM) reaches the application's own
// threads, never one of the library's, which may sit where it cannot act on it.
TEST(ThreadTest, TheLibrarysThreadsTakeNoProcessSignal) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows has no process signals; console control events run on a thread "
                  "of their own";
#else
  sigset_t None, Before;
  sigemptyset(&None);
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &None, &Before), 0);
  std::atomic<bool> TermBlocked{false}, IntBlocked{false};
  TLambdaThread T([&](TLambdaThread&) {
    sigset_t Mine;
    pthread_sigmask(SIG_SETMASK, nullptr, &Mine);
    TermBlocked = sigismember(&Mine, SIGTERM) == 1;
    IntBlocked = sigismember(&Mine, SIGINT) == 1;
  });
  T.Start();
  T.WaitFor();
  EXPECT_TRUE(TermBlocked);
  EXPECT_TRUE(IntBlocked);
  // The starting thread's own mask is as it was.
  sigset_t After;
  pthread_sigmask(SIG_SETMASK, &Before, &After);
  EXPECT_EQ(sigismember(&After, SIGTERM), 0);
#endif
}

// The operations that only the main thread may run check it (in the test and
// sanitizer builds) without taking a lock; elsewhere they are caught before
// they do anything.
TEST(MainThreadRuleTest, OperationsOfTheMainThreadAreCaughtElsewhere) {
#if !defined(KIVTRANS2_CHECK_THREADS)
  GTEST_SKIP() << "built without the main-thread checks";
#endif
  Testing::TThreadRuleCatcher Catcher;
  EXPECT_TRUE(IsMainThread());
  EXPECT_FALSE(CheckSynchronize(0));  // the main thread itself passes
  bool ElsewhereIsMain = true;
  std::thread([&] { ElsewhereIsMain = IsMainThread(); }).join();
  EXPECT_FALSE(ElsewhereIsMain);
  EXPECT_EQ(Testing::TThreadRuleCatcher::CaughtOnAnotherThread([] { CheckSynchronize(0); }),
            "CheckSynchronize");
  EXPECT_EQ(Testing::TThreadRuleCatcher::CaughtOnAnotherThread(
                [] { ProcessMessagesUntil([] { return true; }, 0); }),
            "ProcessMessagesUntil");
}

// Without a handler of the application's, a broken rule ends the process
// naming the operation: a test run cannot miss it.
TEST(MainThreadRuleDeathTest, TheDefaultHandlerAbortsNamingTheOperation) {
#if !defined(KIVTRANS2_CHECK_THREADS)
  GTEST_SKIP() << "built without the main-thread checks";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(std::thread([] { CheckSynchronize(0); }).join(),
               "CheckSynchronize called off the main thread");
}

}  // namespace
}  // namespace KivTrans2
