// The answer wait thread: one exchange after another, each awaited by the
// waiter of its transport (client/answer_waiter.h), its events delivered on the
// main thread; the server marker's liveness rule.
#include "KivTrans2/client/wait_thread.h"

#include <algorithm>

#include "KivTrans2/client/answer_waiter.h"
#include "KivTrans2/client/kiv_client.h"
#include "KivTrans2/client/kiv_connection.h"
#include "KivTrans2/host/dir_watch.h"
#include "KivTrans2/host/files.h"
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
      FFsWaiter(std::make_unique<TFsWaiter>(*this)) {}

TKivTransWaitForAnswerThread::~TKivTransWaitForAnswerThread() {
  Cancel();
  WaitFor();
}

void TKivTransWaitForAnswerThread::Finish() {
  {
    TLockGuard Lock(FNextLock);
    FFinishing = true;
  }
  FNextChanged.notify_all();
}

bool TKivTransWaitForAnswerThread::Idle() const {
  AssertMainThread("TKivTransWaitForAnswerThread::Idle");
  TLockGuard Lock(FNextLock);
  return FIdle && !FHasNext && !FFinishing;
}

void TKivTransWaitForAnswerThread::Reuse(TExchange Exchange) {
  AssertMainThread("TKivTransWaitForAnswerThread::Reuse");
  {
    TLockGuard Lock(FNextLock);
    // The thread is parked on FNextChanged and touches none of these until it
    // takes the lock again.
    FExchange = std::move(Exchange);
    FCancelled = false;
    FBusyReleased = false;
    FRunning = true;
    FIdle = false;
    FHasNext = true;
  }
  FNextChanged.notify_all();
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
    TUniqueLock Lock(FNextLock);
    FRunning = false;
    FIdle = true;
    FNextChanged.wait(Lock, [&]() KIV_REQUIRES(FNextLock) { return FHasNext || FFinishing; });
    if (!FHasNext) return;
    FHasNext = false;
  }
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

void TKivTransWaitForAnswerThread::DeliverOnAnswerAndTransEnd(bool& Success) {
  // One visit to the main thread for both: the same events in the same order
  // as two deliveries, without a second round trip between the threads.
  Deliver([&] {
    TKivClient* C = FExchange.Client;
    try {
      if (C->OnAnswer) C->OnAnswer(C, Success);
    } catch (...) {
      Success = false;  // as for any failure during the wait
    }
    if (FCancelled.load()) return;  // the client went away inside OnAnswer
    try {
      if (C->OnTransEnd) C->OnTransEnd(C, Success);
    } catch (...) {
      // An exception from OnTransEnd has nowhere to go; the exchange is over.
    }
  });
}

void TKivTransWaitForAnswerThread::GiveUp() {
  if (FExchange.UseTCP)
    FExchange.Connection->Disconnect();
  else
    DeleteFile(RequestFile(FExchange.RequestBase));
}

}  // namespace KivTrans2
