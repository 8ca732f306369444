// The answer wait thread: one exchange after another, each awaited by the
// waiter of its transport (client/answer_waiter.h), its events delivered on the
// main thread; the server marker's liveness rule.
#include "KivTrans2/client/wait_thread.h"

#include <algorithm>
#include <thread>

#include "KivTrans2/client/answer_waiter.h"
#include "KivTrans2/client/kiv_client.h"
#include "KivTrans2/client/kiv_connection.h"
#include "KivTrans2/host/dir_watch.h"
#include "KivTrans2/host/exceptions.h"
#include "KivTrans2/host/files.h"
#include "KivTrans2/host/net_socket.h"
#include "KivTrans2/host/sysutils.h"
#include "KivTrans2/host/tcp_client.h"
#include "KivTrans2/host/thread_annotations.h"
#include "KivTrans2/message/exchange_files.h"

namespace KivTrans2 {

TMarkerLiveness::TMarkerLiveness(int64_t WindowMs)
    : FSpanMs(std::max<int64_t>(2 * WindowMs, kMarkerStaleMinMs)) {}

bool TMarkerLiveness::Alive(std::optional<int64_t> ModTime, int64_t NowMs) {
  if (!ModTime) {
    FSeen.clear();
    return false;
  }
  // The newest look at least a span ago: the time must have changed since.
  auto Old = FSeen.end();
  for (auto It = FSeen.begin(); It != FSeen.end() && NowMs - It->first >= FSpanMs; ++It) Old = It;
  if (Old != FSeen.end()) {
    const bool Changed = Old->second != *ModTime;
    FSeen.erase(FSeen.begin(), Old);
    if (!Changed) return false;
  }
  FSeen.emplace_back(NowMs, *ModTime);
  return true;
}

TKivTransWaitForAnswerThread::TKivTransWaitForAnswerThread(TExchange Exchange)
    : FExchange(std::move(Exchange)),
      FTcpWaiter(std::make_unique<TTcpWaiter>(*this)),
      FFsWaiter(std::make_unique<TFsWaiter>(*this)) {
  try {
    FIdleWake = std::make_unique<Net::TWakePipe>();
  } catch (const Exception&) {
    // Without it the thread parks on FNextChanged only.
  }
}

TKivTransWaitForAnswerThread::~TKivTransWaitForAnswerThread() {
  Cancel();
  WaitFor();
  WaitForDelivery();  // the queued events refer to this thread (they do nothing now)
}

void TKivTransWaitForAnswerThread::WaitForDelivery() {
  AssertMainThread("TKivTransWaitForAnswerThread::WaitForDelivery");
  for (;;) {
    {
      TLockGuard Lock(FNextLock);
      if (!FPosted) return;
    }
    CheckSynchronize(10);
  }
}

bool TKivTransWaitForAnswerThread::Reapable() const {
  AssertMainThread("TKivTransWaitForAnswerThread::Reapable");
  TLockGuard Lock(FNextLock);
  return Finished() && !FPosted;
}

void TKivTransWaitForAnswerThread::Finish() {
  bool OnSocket;
  {
    TLockGuard Lock(FNextLock);
    FFinishing = true;
    OnSocket = FOnSocket;
  }
  if (OnSocket) FIdleWake->Signal();
  FNextChanged.notify_all();
}

bool TKivTransWaitForAnswerThread::Idle() const {
  AssertMainThread("TKivTransWaitForAnswerThread::Idle");
  TLockGuard Lock(FNextLock);
  return FIdle && !FHasNext && !FFinishing && !FPosted;
}

void TKivTransWaitForAnswerThread::Reuse(TExchange Exchange) {
  AssertMainThread("TKivTransWaitForAnswerThread::Reuse");
  bool Notify, Signal;
  {
    TLockGuard Lock(FNextLock);
    // The thread is parked (on FNextChanged or on the socket) and touches none
    // of these until it takes the lock again.
    const bool TCP = Exchange.UseTCP;
    if (FOnSocket && TCP) Exchange.HandedOverMs = TickCountMs();
    FExchange = std::move(Exchange);
    FCancelled = false;
    FBusyReleased = false;
    FRunning = true;
    FIdle = false;
    FHasNext = true;
    // Waiting on the socket, the thread wakes when the answer comes: the
    // request went out on the connection's one socket, or that socket was
    // shut down when another replaced it, which ends the wait too.
    Signal = FOnSocket && !TCP;
    Notify = !FOnSocket;
  }
  if (Signal) FIdleWake->Signal();
  if (Notify) FNextChanged.notify_all();
}

void TKivTransWaitForAnswerThread::Cancel() {
  AssertMainThread("TKivTransWaitForAnswerThread::Cancel");
  Finish();
  if (FCancelled.exchange(true)) return;
  // A TCP wait blocks in the line read: closing the connection wakes it. An
  // exchange that is over leaves the connection alone.
  if (FExchange.UseTCP && FRunning.load() && FExchange.Connection->FTCPClient)
    FExchange.Connection->FTCPClient->Disconnect();
  // An FS wait may sleep until the directory changes.
  TLockGuard Lock(FWatchLock);
  if (FWatch) FWatch->Wake();
}

void TKivTransWaitForAnswerThread::Execute() {
  for (;;) {
    RunExchange();
    std::optional<bool> Answered;
    {
      TLockGuard Lock(FNextLock);
      FRunning = false;
      FIdle = true;
      Answered.swap(FAnsweredSuccess);
      FPosted = Answered.has_value();
    }
    if (Answered) {
      // The answered exchange's events go to the main thread without this
      // thread waiting there for them: it has nothing left to do but wait for
      // the next exchange, which cannot come before they have run (Idle).
      const bool Success = *Answered;
      QueueOnMainThread([this, Success] { DeliverAnswered(Success); });
      // The main thread, just woken, may be waiting for this core: it takes
      // the answer first, and the close, which nobody waits for, comes after.
      // A close ahead of it (shutdown, close, the server's wake) held the
      // answer back by tens of microseconds.
      if (FCloseAfterDelivery) std::this_thread::yield();
    }
    TTcpClient::CloseDetached(FCloseAfterDelivery);
    if (!AwaitNext()) return;
  }
}

bool TKivTransWaitForAnswerThread::AwaitNext() {
  TUniqueLock Lock(FNextLock);
  auto Ready = [&]() KIV_REQUIRES(FNextLock) { return FHasNext || FFinishing; };
  // A kept connection stays open after its exchange: the next answer will
  // come on it. The wait looks at the hand-over once per answer window, so a
  // next exchange whose answer never comes still times out (its first window
  // counts from the hand-over, see the TCP waiter).
  if (FIdleWake && FExchange.UseTCP && !FExchange.AutoConnect && !FCancelled.load()) {
    TTcpClient& Tcp = *FExchange.Connection->FTCPClient;
    const int Window = FExchange.Connection->AnswerTimeout();
    while (!Ready()) {
      FOnSocket = true;
      Lock.unlock();
      bool Woken = false;
      const bool Input = Tcp.WaitForInput(FIdleWake->Handle(), std::max(Window, 1), Woken);
      if (Woken) FIdleWake->Drain();
      Lock.lock();
      FOnSocket = false;
      // Input that came before the next exchange (or the connection's end)
      // ends this wait: from here on the hand-over wakes this thread.
      if (Input) break;
    }
  }
  FNextChanged.wait(Lock, Ready);
  if (!FHasNext) return false;
  FHasNext = false;
  return true;
}

void TKivTransWaitForAnswerThread::RunExchange() {
  FExchange.Client->Answer().LineArrived = false;
  (FExchange.UseTCP ? FTcpWaiter : FFsWaiter)->Wait();
  ReleaseBusy();
}

void TKivTransWaitForAnswerThread::ReleaseBusy() {
  if (FBusyReleased) return;
  FBusyReleased = true;
  FExchange.Connection->ReleaseBusy(FExchange.Id);
}

void TKivTransWaitForAnswerThread::Deliver(const std::function<void()>& Fn) {
  Synchronize([&] {
    if (FCancelled.load()) return;
    FDelivering = true;
    try {
      Fn();
    } catch (...) {
      FDelivering = false;
      throw;
    }
    FDelivering = false;
  });
}

void TKivTransWaitForAnswerThread::DeliverOnAnswer(bool& Success) {
  Deliver([&] {
    TKivClient* C = FExchange.Client;
    if (C->OnAnswer) C->OnAnswer(C, Success);
  });
}

void TKivTransWaitForAnswerThread::DeliverOnTimeOut(bool& GiveUpFlag) {
  Deliver([&] {
    TKivClient* C = FExchange.Client;
    if (C->OnTimeOut) C->OnTimeOut(C, GiveUpFlag, !GiveUpFlag);
  });
}

void TKivTransWaitForAnswerThread::DeliverOnTransEnd(bool Success) {
  Deliver([&] {
    TKivClient* C = FExchange.Client;
    if (C->OnTransEnd) C->OnTransEnd(C, Success);
  });
}

void TKivTransWaitForAnswerThread::DeliverOnTransEndQuietly(bool Success) {
  try {
    DeliverOnTransEnd(Success);
  } catch (...) {
  }
}

void TKivTransWaitForAnswerThread::DeliverAnswered(bool Success) {
  // One visit to the main thread for both: the same events in the same order
  // as two deliveries, without a round trip between the threads.
  if (!FCancelled.load()) {
    FDelivering = true;
    TKivClient* C = FExchange.Client;
    try {
      if (C->OnAnswer) C->OnAnswer(C, Success);
    } catch (...) {
      Success = false;  // as for any failure during the wait
    }
    // Unless the client went away inside OnAnswer.
    if (!FCancelled.load()) {
      try {
        if (C->OnTransEnd) C->OnTransEnd(C, Success);
      } catch (...) {
        // An exception from OnTransEnd has nowhere to go; the exchange is over.
      }
    }
    FDelivering = false;
  }
  // The last touch of this object: from here on it may be destroyed.
  TLockGuard Lock(FNextLock);
  FPosted = false;
}

void TKivTransWaitForAnswerThread::GiveUp() {
  if (FExchange.UseTCP)
    FExchange.Connection->Disconnect();
  else
    DeleteFile(RequestFile(FExchange.RequestBase));
}

}  // namespace KivTrans2
