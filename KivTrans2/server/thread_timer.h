// server/thread_timer.h — TKivTransThreadTimer, the thread that runs a handler on
// the main thread every Interval milliseconds. Internal API of the server.
//
// A tick is queued on the main thread and the next one starts only once it has
// returned there, at least Interval after that return: by the timer's thread
// when it must wait for that moment, or at once by whoever asks for the tick
// (Wake) when that moment has passed, so a tick that is due costs one hand-off
// to the main thread instead of two.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "KivTrans2/host/thread.h"
#include "KivTrans2/host/thread_annotations.h"

namespace KivTrans2 {

class TKivTransThreadTimer : public TThread {
 public:
  // Created suspended: nothing runs until the first SetEnabled(true).
  TKivTransThreadTimer();
  // Stops the thread and waits for it and for a tick queued on the main thread
  // (which then does nothing, see OnTimer); on the main thread it serves that
  // tick meanwhile, elsewhere the main thread must be serving its queue.
  ~TKivTransThreadTimer() override;

  // Pause before each tick, read afresh before every pause. Thread safe.
  void SetInterval(uint32_t Ms);
  uint32_t Interval() const { return FInterval.load(); }

  // True starts (or resumes) the ticking; false stops it: no tick starts until
  // the timer is enabled again, and a tick already queued for the main thread
  // does nothing. REQUIRES: main thread.
  void SetEnabled(bool Value);
  bool Enabled() const { return FEnabled.load(); }

  // False (the default): a tick every Interval, whether there is work or not.
  // True: no tick runs until Wake() asks for one; it then runs at once when at
  // least Interval has passed since the end of the previous tick, else when it
  // has. Ticks stay at least Interval apart either way. Thread safe.
  void SetWakeOnRequest(bool Value);
  bool WakeOnRequest() const { return FWakeOnRequest.load(); }
  // With WakeOnRequest, woken ticks are kept min(Interval, Ms) apart instead
  // of Interval (default: no cap). For a timer whose ticks answer nothing, so
  // need no Interval between them. Thread safe.
  void SetMaxWakeSpacing(uint32_t Ms);
  // Asks for one tick with WakeOnRequest; calls before that tick starts ask for
  // the same tick. When the spacing allows a tick at once and none is queued or
  // running, the tick is queued on the main thread by this call (the timer's
  // thread is not involved); a call during a tick asks for the next one.
  // Without WakeOnRequest it changes nothing, except with Interval 0: there a
  // call during a tick has the next tick queued as soon as it ends, without
  // waiting for the timer's thread. Thread safe.
  void Wake();
  // With WakeOnRequest: wakes for every change among the entries of Dir ("" is
  // the current directory) where the system reports them, and at least every
  // kDirFallbackMs in case one went unseen; where it does not (a network
  // share), every Interval as without the option. Wakes once at once.
  // REQUIRES: main thread.
  void WatchDirectory(const std::string& Dir);
  void StopWatchingDirectory();  // REQUIRES: main thread
  static constexpr int kDirFallbackMs = 1000;

  // Run on the main thread at each tick. Set before the timer is first enabled.
  // An exception leaving it is dropped and the timer goes on ticking.
  std::function<void()> OnTimer;

 protected:
  void Execute() override;

 private:
  class TDirWaker;
  using TClock = std::chrono::steady_clock;

  // The pause before a tick that was asked for.
  uint32_t SpacingLocked() const KIV_REQUIRES(FLock);
  // Runs on the main thread: the tick, then the next one at once when it was
  // asked for meanwhile and the spacing is 0, else back to the timer's thread.
  void RunTick();
  void QueueTick();  // queues RunTick on the main thread; FInFlight set before

  std::unique_ptr<TDirWaker> FDirWaker;  // main thread
  std::atomic<uint32_t> FInterval{25};
  std::atomic<uint32_t> FMaxWakeSpacing{UINT32_MAX};
  std::atomic<bool> FEnabled{false};
  std::atomic<bool> FWakeOnRequest{false};
  TMutex FLock;
  TCondVar FChanged;  // enabled, interval, wake mode, a wake, a tick's end, terminate
  bool FWakeAsked KIV_GUARDED_BY(FLock) = false;
  // A tick is queued on or running on the main thread.
  bool FInFlight KIV_GUARDED_BY(FLock) = false;
  // When the previous tick returned.
  std::optional<TClock::time_point> FLastTick KIV_GUARDED_BY(FLock);
};

}  // namespace KivTrans2
