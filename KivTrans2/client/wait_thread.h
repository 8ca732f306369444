// client/wait_thread.h — TKivTransWaitForAnswerThread, which awaits the answer
// of one exchange and delivers its events on the main thread. Internal API of
// the client side.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "KivTrans2/host/thread.h"
#include "KivTrans2/host/thread_annotations.h"

namespace KivTrans2 {

class TAnswer;
class TDirWatch;
namespace Net {
class TStreamSocket;
class TWakePipe;
}  // namespace Net
class TKivClient;
class TKivConnection;
class TTcpClient;

// Whether the server's marker file shows a live server, asked at the end of
// each answer window: it must exist, and its modification time must have
// changed over the last two windows (and at least kMarkerStaleMinMs, so that
// short windows do not miss the server's refresh). Only times of the marker
// itself are compared with each other, never with this machine's clock.
class TMarkerLiveness {
 public:
  explicit TMarkerLiveness(int64_t WindowMs);
  // ModTime: the marker's modification time now (nullopt: it is missing);
  // NowMs: this machine's tick count.
  bool Alive(std::optional<int64_t> ModTime, int64_t NowMs);

 private:
  int64_t FSpanMs;
  std::deque<std::pair<int64_t, int64_t>> FSeen;  // (NowMs, ModTime), oldest first
};

// What one exchange is, fixed when it starts. Its events go to Client even when
// another client has started an exchange on the connection meanwhile.
struct TExchange {
  TKivConnection* Connection = nullptr;
  TKivClient* Client = nullptr;
  uint64_t Id = 0;  // owns the connection's busy flag while it runs
  bool UseTCP = true;
  bool AutoConnect = true;  // TCP: close the connection after the answer
  int32_t SentCode = 0;     // TCP
  std::string ServerDir;    // FS: GetServerDir at the start
  std::string RequestBase;  // FS: server directory and request name
  // TCP: when the exchange was handed to a thread that waited for it on the
  // socket (TickCountMs), so that its first answer window counts from then;
  // 0 when the thread starts on it at once.
  int64_t HandedOverMs = 0;
};

// Awaits one exchange at a time. Once an exchange is over (its last event
// delivered) the thread waits for the connection's next exchange (Reuse), so
// a connection does not start a thread per request; Finish lets it end instead.
class TKivTransWaitForAnswerThread : public TThread {
 public:
  explicit TKivTransWaitForAnswerThread(TExchange Exchange);
  // Cancels and waits for the thread.
  ~TKivTransWaitForAnswerThread() override;

  // Ends the wait as soon as possible; no event is delivered from then on, and
  // the thread takes no further exchange. REQUIRES: main thread.
  void Cancel();
  // The thread ends once its current exchange is over instead of waiting for
  // another; WaitFor then returns. Thread safe.
  void Finish();
  // True when the exchange is over, its last event delivered, and the thread
  // waits for another. REQUIRES: main thread.
  bool Idle() const;
  // Ended, and its last events delivered (or dropped, when cancelled): it
  // may be destroyed. REQUIRES: main thread.
  bool Reapable() const;
  // Serves the main thread's queue until the events the thread left to it
  // have run. REQUIRES: main thread.
  void WaitForDelivery();
  // Hands an idle thread its next exchange. REQUIRES: main thread, Idle().
  void Reuse(TExchange Exchange);
  // True while one of the client's events runs on the main thread.
  // REQUIRES: main thread.
  bool Delivering() const {
    AssertMainThread("TKivTransWaitForAnswerThread::Delivering");
    return FDelivering;
  }
  TKivClient* Client() const { return FExchange.Client; }

 protected:
  void Execute() override;

 private:
  // The two ways of awaiting an answer (client/answer_waiter.h), made once per
  // thread; each exchange uses the one of its transport.
  class TWaiter;
  class TTcpWaiter;
  class TFsWaiter;

  void RunExchange();
  // After an exchange: waits until the next one is handed over (true) or the
  // thread is to end (false).
  bool AwaitNext() KIV_EXCLUDES(FNextLock);
  // Runs Fn on the main thread unless the exchange was cancelled meanwhile.
  void Deliver(const std::function<void()>& Fn);
  void DeliverOnAnswer(bool& Success);
  void DeliverOnTimeOut(bool& GiveUp);
  void DeliverOnTransEnd(bool Success);
  // DeliverOnTransEnd, for the exchange's last event: an exception from
  // OnTransEnd has nowhere to go.
  void DeliverOnTransEndQuietly(bool Success);
  // Main thread: OnAnswer, then (unless cancelled meanwhile) OnTransEnd with
  // the Success that OnAnswer left (False when it raised), of an answered TCP
  // exchange; queued there by the thread once the exchange is over (it does
  // not wait for them).
  void DeliverAnswered(bool Success);
  void GiveUp();
  // Clears the connection's busy flag, once per exchange: a new exchange may
  // have set it again by the time this one finishes.
  void ReleaseBusy();

  // Written by the main thread: at construction, and by Reuse while the thread
  // is idle (handed over under FNextLock).
  TExchange FExchange;
  std::atomic<bool> FCancelled{false};
  std::atomic<bool> FRunning{true};  // the exchange is not over yet

  mutable TMutex FNextLock;
  TCondVar FNextChanged;
  bool FIdle KIV_GUARDED_BY(FNextLock) = false;
  bool FHasNext KIV_GUARDED_BY(FNextLock) = false;
  bool FFinishing KIV_GUARDED_BY(FNextLock) = false;
  // Idle after an exchange on a kept connection, the thread waits on the
  // connection's socket instead of FNextChanged: the next exchange's answer
  // wakes it there, so handing it that exchange (Reuse) wakes nothing. Set
  // while it waits there; FIdleWake ends that wait early (Finish, or an
  // exchange that will not answer on that socket).
  bool FOnSocket KIV_GUARDED_BY(FNextLock) = false;
  // The answered exchange's events are queued on the main thread or running
  // there: the thread is not idle, and not to be destroyed, until they end.
  bool FPosted KIV_GUARDED_BY(FNextLock) = false;
  // Wait thread only: the answered exchange's outcome, left for Execute to
  // queue on the main thread once the exchange is over.
  std::optional<bool> FAnsweredSuccess;
  // Wait thread only: the socket of a connection the answer ended, closed once
  // the answer's events are queued (the close is not what they wait for).
  std::shared_ptr<Net::TStreamSocket> FCloseAfterDelivery;
  std::unique_ptr<Net::TWakePipe> FIdleWake;  // constant; null when none could be had

  std::unique_ptr<TWaiter> FTcpWaiter;
  std::unique_ptr<TWaiter> FFsWaiter;

  // FS mode: the watch on the server directory while the FS waiter runs. Created and
  // released by the wait thread under the lock, used there through the pointer
  // taken under it; Cancel wakes it from the main thread under the lock.
  TMutex FWatchLock;
  std::unique_ptr<TDirWatch> FWatch KIV_GUARDED_BY(FWatchLock);

  bool FBusyReleased = false;  // wait thread only (reset by Reuse while idle)
  bool FDelivering = false;    // main thread only
};

}  // namespace KivTrans2
