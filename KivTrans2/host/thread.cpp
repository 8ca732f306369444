// Main-thread marshalling and the thread class.
#include "KivTrans2/host/thread.h"
#include "KivTrans2/host/thread_annotations.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <utility>

#include "KivTrans2/host/platform.h"

namespace KivTrans2 {
namespace {

// Set once by any thread, waited for by one: a waiter that is already asleep
// costs the setter one wake of the word, one that is not yet asleep nothing more.
class TOneShot {
 public:
  void Set() {
    if (FState.exchange(kSet) == kSleeping) Platform::WakeWord(FState);
  }
  void Wait() {
    uint32_t Expected = kPending;
    if (!FState.compare_exchange_strong(Expected, kSleeping)) return;  // already set
    while (FState.load() == kSleeping) Platform::WaitOnWord(FState, kSleeping, -1);
  }

 private:
  static constexpr uint32_t kPending = 0, kSleeping = 1, kSet = 2;
  std::atomic<uint32_t> FState{kPending};
};

// A Synchronize call waiting for the main thread; lives on its caller's stack.
struct TSyncCall {
  const std::function<void()>* Fn;
  std::exception_ptr Error;  // written by the main thread before Done is set
  TOneShot Done;
};

// One entry of the main thread's queue: a waiting Synchronize call, or a call
// that nobody waits for (QueueOnMainThread), owned by the queue.
struct TQueued {
  TSyncCall* Sync = nullptr;
  std::function<void()> Fn;
};

// Calls of the main thread's wake hook in progress on this thread.
thread_local int tHookDepth = 0;

class TMainQueue {
 public:
  TMainQueue() {
    Platform::TError Error = 0;
    FWake = Platform::OpenWake(Error);
    FMainId = std::this_thread::get_id();
  }

  void SetMain() { FMainId = std::this_thread::get_id(); }
  // Lock-free: cheap enough for the main-thread checks.
  bool IsMain() const { return FMainId.load() == std::this_thread::get_id(); }

  // The wake is signalled only once someone has asked for it: nobody else
  // can be waiting on it, and signalling and draining would cost two system
  // calls per hand-off.
  TWakeHandle WakeHandle() {
    bool Signal = false;
    {
      TLockGuard Lock(FLock);
      if (!FFdWanted) {
        FFdWanted = true;
        Signal = !FQueue.empty() && !FFdSignalled;
        if (Signal) FFdSignalled = true;
      }
    }
    if (Signal) Platform::SignalWake(FWake);
    return FWake;
  }

  // Returns once no other thread is inside a call of an earlier hook, so that
  // what that hook refers to may go. A call in progress on this thread (the
  // hook replacing itself) is not waited for.
  void SetHook(std::function<void()> Hook) {
    TUniqueLock Lock(FLock);
    FHook = std::move(Hook);
    ++FHookGeneration;
    FEarlierHookCalls += std::exchange(FHookCalls, 0);
    FHookReturned.wait(Lock, [&]() KIV_REQUIRES(FLock) { return FEarlierHookCalls <= tHookDepth; });
  }

  // Queues Fn and waits until the main thread has run it.
  void Call(const std::function<void()>& Fn) {
    TSyncCall Item{&Fn, nullptr, {}};
    Push(TQueued{&Item, nullptr});
    Item.Done.Wait();
    if (Item.Error) std::rethrow_exception(Item.Error);
  }

  // Queues Fn for the main thread without waiting for it.
  void Post(std::function<void()> Fn) { Push(TQueued{nullptr, std::move(Fn)}); }

  // Wakes a main thread waiting in Check without queuing anything (a thread
  // it waits for has ended).
  void Poke() {
    bool Wake;
    {
      TLockGuard Lock(FLock);
      ++FPokes;
      Wake = ChangedLocked();
    }
    if (Wake) Platform::WakeWord(FChanges);
  }

  // Runs the calls queued when it starts (those queued meanwhile wait for the
  // next Check, so a call that queues another cannot keep the main thread
  // here); waits up to TimeoutMs for one when none is queued. Returns true when
  // one ran. Stops waiting early on a Poke.
  bool Check(int TimeoutMs) {
    TUniqueLock Lock(FLock);
    if (FQueue.empty() && TimeoutMs > 0) {
      auto Now = std::chrono::steady_clock::now();
      const auto Deadline = Now + std::chrono::milliseconds(TimeoutMs);
      const uint64_t Seen = FPokes;
      while (FQueue.empty() && FPokes == Seen && Now < Deadline) {
        // A change after this read makes the wait on the word return at once.
        const uint32_t Changes = FChanges.load();
        FMainSleeping = true;
        Lock.unlock();
        Platform::WaitOnWord(
            FChanges, Changes,
            std::chrono::duration_cast<std::chrono::nanoseconds>(Deadline - Now).count());
        Lock.lock();
        FMainSleeping = false;
        // The clock is read again only when the wait ended with nothing to do.
        if (FQueue.empty() && FPokes == Seen) Now = std::chrono::steady_clock::now();
      }
    }
    if (FFdSignalled) {
      FFdSignalled = false;
      Platform::DrainWake(FWake);
    }
    bool Ran = false;
    // A call may serve the queue itself (a WaitFor inside it, as when an event
    // destroys a component whose thread waits here): what it ran is gone.
    for (size_t Left = FQueue.size(); Left > 0 && !FQueue.empty(); --Left) {
      TQueued Item = std::move(FQueue.front());
      FQueue.pop_front();
      Lock.unlock();
      Ran = true;
      if (Item.Sync) {
        try {
          (*Item.Sync->Fn)();
        } catch (...) {
          Item.Sync->Error = std::current_exception();
        }
        Item.Sync->Done.Set();  // the caller may return and free Item.Sync from here on
      } else {
        try {
          Item.Fn();
        } catch (...) {
          // Nobody waits for this call: its exception has nowhere to go.
        }
      }
      Item = TQueued();  // what the call holds goes on the main thread, before the lock
      Lock.lock();
    }
    return Ran;
  }

 private:
  // Tells a main thread about to wait or waiting in Check that something
  // changed; true when it sleeps and must be woken. Only the first change
  // while it sleeps wakes it: the others would cost a system call each for a
  // thread that is already on its way.
  bool ChangedLocked() KIV_REQUIRES(FLock) {
    FChanges.fetch_add(1);
    return std::exchange(FMainSleeping, false);
  }

  void Push(TQueued Item) {
    bool Signal = false, Wake;
    std::function<void()> Hook;
    uint64_t Generation = 0;
    {
      TLockGuard Lock(FLock);
      FQueue.push_back(std::move(Item));
      if (FFdWanted && !FFdSignalled) Signal = FFdSignalled = true;
      if (FHook) {
        Hook = FHook;
        Generation = FHookGeneration;
        ++FHookCalls;
      }
      Wake = ChangedLocked();
    }
    if (Signal) Platform::SignalWake(FWake);
    if (Wake) Platform::WakeWord(FChanges);
    if (Hook) CallHook(Hook, Generation);
  }

  // Runs the hook outside the lock, counted, so that SetHook can wait for it.
  void CallHook(const std::function<void()>& Hook, uint64_t Generation) {
    struct TReturn {
      TMainQueue& Queue;
      uint64_t Generation;
      ~TReturn() {
        --tHookDepth;
        TLockGuard Lock(Queue.FLock);
        if (Generation == Queue.FHookGeneration) {
          --Queue.FHookCalls;
        } else {
          --Queue.FEarlierHookCalls;
          Queue.FHookReturned.notify_all();
        }
      }
    } Return{*this, Generation};
    ++tHookDepth;
    Hook();
  }

  TMutex FLock;
  // The main thread sleeps in Check on this word (a futex) while nothing is
  // queued; every queued call and poke changes it. Written under FLock.
  std::atomic<uint32_t> FChanges{0};
  bool FMainSleeping KIV_GUARDED_BY(FLock) = false;
  std::deque<TQueued> FQueue KIV_GUARDED_BY(FLock);
  uint64_t FPokes KIV_GUARDED_BY(FLock) = 0;
  std::function<void()> FHook KIV_GUARDED_BY(FLock);
  // Calls of the hook in progress: of the current one, and of the ones it
  // replaced (SetHook waits for those).
  uint64_t FHookGeneration KIV_GUARDED_BY(FLock) = 0;
  int FHookCalls KIV_GUARDED_BY(FLock) = 0;
  int FEarlierHookCalls KIV_GUARDED_BY(FLock) = 0;
  TCondVar FHookReturned;
  bool FFdWanted KIV_GUARDED_BY(FLock) = false;     // WakeFd() was asked for
  bool FFdSignalled KIV_GUARDED_BY(FLock) = false;  // written and not yet drained
  TWakeHandle FWake;                                // constant after construction
  // Set before any component exists (SetMainThread); a thread that reads it
  // learns only whether it is that thread.
  std::atomic<std::thread::id> FMainId;
};

TMainQueue& MainQueue() {
  // Never destroyed: worker threads may still reach it while the process exits.
  static TMainQueue* Queue = new TMainQueue();
  return *Queue;
}

// The library's main thread is the one that loads it.
[[maybe_unused]] const bool kMainCaptured = (MainQueue(), true);

void DefaultThreadRuleHandler(const char* Operation) {
  std::fprintf(stderr, "KivTrans2: %s called off the main thread\n", Operation);
  std::abort();
}

std::atomic<TThreadRuleHandler> GThreadRuleHandler{&DefaultThreadRuleHandler};

}  // namespace

TThreadRuleHandler SetThreadRuleHandler(TThreadRuleHandler Handler) {
  return GThreadRuleHandler.exchange(Handler ? Handler : &DefaultThreadRuleHandler);
}

void ThreadRuleBroken(const char* Operation) {
  GThreadRuleHandler.load()(Operation);
}

void SetMainThread() {
  MainQueue().SetMain();
}
bool IsMainThread() {
  return MainQueue().IsMain();
}
bool CheckSynchronize(int TimeoutMs) {
  AssertMainThread("CheckSynchronize");
  return MainQueue().Check(TimeoutMs);
}
TWakeHandle MainThreadWakeFd() {
  return MainQueue().WakeHandle();
}
void SetMainThreadWakeHook(std::function<void()> Hook) {
  MainQueue().SetHook(std::move(Hook));
}

bool ProcessMessagesUntil(const std::function<bool()>& Done, int TimeoutMs) {
  AssertMainThread("ProcessMessagesUntil");
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  while (!Done()) {
    auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    Deadline - std::chrono::steady_clock::now())
                    .count();
    if (Left <= 0) return Done();
    CheckSynchronize(static_cast<int>(Left < 5 ? Left : 5));
  }
  return true;
}

void Synchronize(const std::function<void()>& Fn) {
  if (MainQueue().IsMain()) {
    Fn();
    return;
  }
  MainQueue().Call(Fn);
}

void QueueOnMainThread(std::function<void()> Fn) {
  MainQueue().Post(std::move(Fn));
}

void Sleep(int Ms) {
  if (Ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(Ms));
}

void SetPreciseTimedWaits() {
  Platform::SetPreciseTimedWaits();
}

TThread::TThread() = default;

TThread::~TThread() {
  // Derived classes end the thread in their own destructor; this is the last
  // safety net for a thread that was never started or already ended.
  WaitFor();
}

void TThread::Start() {
  TLockGuard Lock(FJoinLock);
  if (FStarted.exchange(true)) return;
  // The library's threads take no signal meant for the process (SIGINT,
  // SIGTERM, ...): the application's own threads handle those.
  FThread = Platform::StartThread([this] { Run(); });
}

void TThread::Terminate() {
  FTerminated = true;
}

void TThread::Run() {
  try {
    Execute();
  } catch (...) {
    TLockGuard Lock(FFatalLock);
    FFatal = std::current_exception();
  }
  FFinished = true;
  MainQueue().Poke();
}

void TThread::WaitFor() {
  if (!FStarted.load()) return;
  if (MainQueue().IsMain()) {
    // Keep serving Synchronize so a body blocked there can finish.
    while (!FFinished.load()) MainQueue().Check(10);
  }
  TLockGuard Lock(FJoinLock);
  if (FThread.joinable()) FThread.join();
}

std::exception_ptr TThread::FatalException() const {
  TLockGuard Lock(FFatalLock);
  return FFatal;
}

}  // namespace KivTrans2
