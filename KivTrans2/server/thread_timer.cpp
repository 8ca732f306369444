// The thread timer: pause Interval (or, with WakeOnRequest, wait for a wake and
// keep Interval after the previous tick), then run OnTimer on the main thread;
// the next pause starts when it has returned.
#include "KivTrans2/server/thread_timer.h"

#include "KivTrans2/host/dir_watch.h"
#include "KivTrans2/host/thread.h"
#include "KivTrans2/host/thread_annotations.h"

#include <algorithm>
#include <chrono>
#include <optional>

namespace KivTrans2 {

// Wakes the timer whenever the watched directory changes, and after each
// pause without a change.
class TKivTransThreadTimer::TDirWaker : public TThread {
 public:
  TDirWaker(TKivTransThreadTimer& Timer, const std::string& Dir) : FTimer(Timer), FWatch(Dir) {}
  ~TDirWaker() override {
    Terminate();
    FWatch.Wake();
    WaitFor();
  }

 protected:
  void Execute() override {
    while (!Terminated()) {
      const int Pause = FWatch.Watching()
                            ? kDirFallbackMs
                            : static_cast<int>(std::max<uint32_t>(FTimer.Interval(), 1));
      FWatch.Wait(Pause);
      if (!Terminated()) FTimer.Wake();
    }
  }

 private:
  TKivTransThreadTimer& FTimer;
  TDirWatch FWatch;  // waited on here; Wake from the owner's thread
};

TKivTransThreadTimer::TKivTransThreadTimer() = default;

TKivTransThreadTimer::~TKivTransThreadTimer() {
  FDirWaker.reset();
  {
    TLockGuard Lock(FLock);
    FEnabled = false;
    Terminate();
  }
  FChanged.notify_all();
  WaitFor();
  // A queued tick refers to this timer: it must have run (doing nothing now).
  if (IsMainThread()) {
    auto InFlight = [this] {
      TLockGuard Lock(FLock);
      return FInFlight;
    };
    while (InFlight()) CheckSynchronize(10);
  } else {
    TUniqueLock Lock(FLock);
    FChanged.wait(Lock, [this]() KIV_REQUIRES(FLock) { return !FInFlight; });
  }
}

void TKivTransThreadTimer::SetInterval(uint32_t Ms) {
  {
    TLockGuard Lock(FLock);
    FInterval = Ms;
  }
  FChanged.notify_all();
}

void TKivTransThreadTimer::SetEnabled(bool Value) {
  AssertMainThread("TKivTransThreadTimer::SetEnabled");
  {
    TLockGuard Lock(FLock);
    if (FEnabled == Value) return;
    FEnabled = Value;
  }
  FChanged.notify_all();
  if (Value) Start();  // the first enabling starts the thread; later ones resume it
}

void TKivTransThreadTimer::SetWakeOnRequest(bool Value) {
  {
    TLockGuard Lock(FLock);
    FWakeOnRequest = Value;
    if (!Value) FWakeAsked = false;
  }
  FChanged.notify_all();
}

void TKivTransThreadTimer::SetMaxWakeSpacing(uint32_t Ms) {
  {
    TLockGuard Lock(FLock);
    FMaxWakeSpacing = Ms;
  }
  FChanged.notify_all();
}

uint32_t TKivTransThreadTimer::SpacingLocked() const {
  if (!FWakeOnRequest.load()) return FInterval.load();
  return std::min(FInterval.load(), FMaxWakeSpacing.load());
}

void TKivTransThreadTimer::Wake() {
  bool Queue = false, Notify = false;
  {
    TLockGuard Lock(FLock);
    const bool OnRequest = FWakeOnRequest.load();
    // By default the timer ticks every Interval anyway; only back-to-back
    // ticks (Interval 0) gain from being asked.
    if ((!OnRequest && FInterval.load() != 0) || FWakeAsked) return;
    // Without spacing the clock need not be read: the last tick is past.
    const uint32_t Spacing = SpacingLocked();
    const bool Due = !FLastTick || Spacing == 0 ||
                     TClock::now() >= *FLastTick + std::chrono::milliseconds(Spacing);
    if (!FInFlight && FEnabled.load() && !Terminated() && Due) {
      FInFlight = true;
      Queue = true;
    } else {
      FWakeAsked = true;
      // During a tick its end hands the wake on; without the option nothing waits for it.
      Notify = OnRequest && !FInFlight;
    }
  }
  if (Queue) QueueTick();
  if (Notify) FChanged.notify_all();
}

void TKivTransThreadTimer::QueueTick() {
  QueueOnMainThread([this] { RunTick(); });
}

void TKivTransThreadTimer::RunTick() {
  // Disabled while this tick waited for the main thread: skip it.
  if (FEnabled.load() && !Terminated() && OnTimer) {
    try {
      OnTimer();
    } catch (...) {
      // A failing handler must not stop the timer or reach the host.
    }
  }
  const TClock::time_point Ended = TClock::now();
  bool Next, Notify;
  {
    TLockGuard Lock(FLock);
    FLastTick = Ended;
    Next = FWakeAsked && FEnabled.load() && !Terminated() && SpacingLocked() == 0;
    if (Next) {
      FWakeAsked = false;  // FInFlight stays: the next tick is queued at once
    } else {
      FInFlight = false;
    }
    // The timer's thread waits for this end when it ticks by itself or was
    // asked for a tick; a destructor waits for it too.
    Notify = !Next && (!FWakeOnRequest.load() || FWakeAsked || Terminated());
  }
  if (Next) QueueTick();
  if (Notify) FChanged.notify_all();
}

void TKivTransThreadTimer::WatchDirectory(const std::string& Dir) {
  AssertMainThread("TKivTransThreadTimer::WatchDirectory");
  FDirWaker.reset();
  FDirWaker = std::make_unique<TDirWaker>(*this, Dir);
  FDirWaker->Start();
  Wake();  // whatever arrived before the watch began
}

void TKivTransThreadTimer::StopWatchingDirectory() {
  AssertMainThread("TKivTransThreadTimer::StopWatchingDirectory");
  FDirWaker.reset();
}

void TKivTransThreadTimer::Execute() {
  SetPreciseTimedWaits();  // ticks a millisecond apart must not come 50 us late
  TUniqueLock Lock(FLock);
  while (!Terminated()) {
    const bool WasStopped = !FEnabled.load();
    // The previous tick has returned (the pause counts from its return, not from
    // when this thread learnt of it), and with WakeOnRequest a tick is asked for.
    FChanged.wait(Lock, [&]() KIV_REQUIRES(FLock) {
      return Terminated() ||
             (FEnabled.load() && !FInFlight && (!FWakeOnRequest.load() || FWakeAsked));
    });
    if (Terminated()) break;
    if (FWakeOnRequest.load()) {
      // Interval as it stands: a value changed during this wait applies to it.
      for (uint32_t Spacing = SpacingLocked(); FLastTick; Spacing = SpacingLocked()) {
        bool Woken = FChanged.wait_until(
            Lock, *FLastTick + std::chrono::milliseconds(Spacing), [&]() KIV_REQUIRES(FLock) {
              return Terminated() || !FEnabled.load() || !FWakeOnRequest.load() || FInFlight ||
                     SpacingLocked() != Spacing;
            });
        if (!Woken || SpacingLocked() == Spacing) break;
      }
      if (Terminated()) break;
      if (!FEnabled.load() || !FWakeOnRequest.load() || FInFlight || !FWakeAsked) continue;
    } else {
      // The pause; a shorter interval set meanwhile applies from the next pause.
      uint32_t Pause = FInterval.load();
      // After a stop the pause is a whole Interval from the resumption.
      auto From = FLastTick && !WasStopped ? *FLastTick : TClock::now();
      auto Until = From + std::chrono::milliseconds(Pause);
      if (Pause > 0)
        FChanged.wait_until(Lock, Until, [&]() KIV_REQUIRES(FLock) {
          return Terminated() || !FEnabled.load() || FWakeOnRequest.load() || FInFlight;
        });
      if (Terminated()) break;
      // Switched, or a tick was queued by a wake meanwhile.
      if (!FEnabled.load() || FWakeOnRequest.load() || FInFlight) continue;
    }
    FWakeAsked = false;  // a wake from here on asks for the next tick
    FInFlight = true;
    Lock.unlock();
    QueueTick();
    Lock.lock();
  }
}

}  // namespace KivTrans2
