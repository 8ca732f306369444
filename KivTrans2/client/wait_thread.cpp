// The answer wait: TCP answer reception and the answer-file poll, with the
// give-up rule, delivering OnAnswer, OnTimeOut and OnTransEnd on the main thread.
#include "KivTrans2/client/wait_thread.h"

#include <algorithm>

#include "KivTrans2/client/kiv_client.h"
#include "KivTrans2/client/kiv_connection.h"
#include "KivTrans2/host/dir_watch.h"
#include "KivTrans2/host/exceptions.h"
#include "KivTrans2/host/files.h"
#include "KivTrans2/host/net_errors.h"
#include "KivTrans2/host/net_settings.h"
#include "KivTrans2/host/net_socket.h"
#include "KivTrans2/host/share_fs.h"
#include "KivTrans2/host/sysutils.h"
#include "KivTrans2/host/tcp_client.h"
#include "KivTrans2/host/thread_annotations.h"
#include "KivTrans2/message/exchange_files.h"
#include "KivTrans2/message/line_codec.h"

namespace KivTrans2 {

namespace {
// Pause between two looks for the answer file where the directory's changes
// are not reported but the directory is local, and before another attempt at
// an answer file that could not be loaded.
constexpr int kAnswerPollMs = 1;
// On a network share each look costs the file server a few requests (the
// directory cache is defeated, then the directory listed), so looks are spaced
// wider: every kShareAnswerPollMs while most answers come, every
// kShareSlowPollMs once the wait has lasted kShareQuickWaitMs.
constexpr int kShareAnswerPollMs = 5;
constexpr int kShareSlowPollMs = 20;
constexpr int64_t kShareQuickWaitMs = 200;
// Where changes are reported, the wait ends at the next change; this only
// bounds it, as a safety net.
constexpr int kWatchedRecheckMs = 100;
}  // namespace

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
    : FExchange(std::move(Exchange)) {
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
    }
    if (!AwaitNext()) return;
  }
}

bool TKivTransWaitForAnswerThread::AwaitNext() {
  TUniqueLock Lock(FNextLock);
  auto Ready = [&]() KIV_REQUIRES(FNextLock) { return FHasNext || FFinishing; };
  // A kept connection stays open after its exchange: the next answer will
  // come on it. The wait looks at the hand-over once per answer window, so a
  // next exchange whose answer never comes still times out (its first window
  // counts from the hand-over, see ReadTCP).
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
  if (FExchange.UseTCP)
    ReadTCP();
  else
    ReadFS();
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

void TKivTransWaitForAnswerThread::ReadTCP() {
  TKivConnection& Conn = *FExchange.Connection;
  TAnswer& Answer = FExchange.Client->Answer();
  TTcpClient& Tcp = *Conn.FTCPClient;
  bool Success = false;
  // An oversized answer ends the exchange as failed and closes the connection,
  // so the rest of it is never read.
  auto CloseOversized = [&] {
    try {
      Conn.Disconnect();
    } catch (...) {
      // OnDisconnected raised; the connection is closed all the same.
    }
    Success = false;
    ReleaseBusy();
  };
  // Bytes of the answer's entries, kept up to date line by line.
  size_t Bytes = 0;
  for (const std::string& Entry : Answer.Lines) Bytes += Entry.size();
  try {
    for (;;) {
      int Window = Conn.AnswerTimeout();
      if (FExchange.HandedOverMs != 0) {
        // Handed over while this thread waited on the socket: the first
        // window began then.
        Window = static_cast<int>(
            std::max<int64_t>(FExchange.HandedOverMs + Window - TickCountMs(), Window > 0 ? 1 : 0));
        FExchange.HandedOverMs = 0;
      }
      std::string Line = Tcp.ReadLn(Window);
      if (FCancelled) return;
      if (Tcp.ReadLnTimedOut()) {
        // Give up when not a single line came in this window.
        bool GiveUpFlag = !Answer.LineArrived.load();
        DeliverOnTimeOut(GiveUpFlag);
        if (FCancelled) return;
        Answer.LineArrived = false;
        if (GiveUpFlag) {
          GiveUp();
          Success = false;
          ReleaseBusy();
          break;
        }
        continue;
      }
      Answer.LineArrived = true;
      const size_t Before = Answer.Lines.size();
      if (ApplyAnswerLine(Answer, Conn.FReceivedCode, FExchange.SentCode, std::move(Line))) {
        Success = true;
        Answer.GoTopLine();
        if (FExchange.AutoConnect) Conn.Disconnect();
        ReleaseBusy();
        FAnsweredSuccess = Success;  // delivered once the exchange is over (Execute)
        return;
      }
      if (Answer.Lines.empty())
        Bytes = 0;
      else if (Answer.Lines.size() > Before)
        Bytes += Answer.Lines.back().size();
      if (Answer.Lines.size() > MaxAnswerEntries() || Bytes > MaxAnswerBytes()) {
        std::vector<std::string>().swap(Answer.Lines);
        CloseOversized();
        break;
      }
    }
  } catch (const ELineTooLong&) {
    CloseOversized();
  } catch (...) {
    // The connection closed or failed, the code did not convert, or a handler
    // raised: the exchange ends without an accepted answer.
    Success = false;
    ReleaseBusy();
  }
  if (FCancelled) return;
  try {
    DeliverOnTransEnd(Success);
  } catch (...) {
    // An exception from OnTransEnd has nowhere to go; the exchange is over.
  }
}

void TKivTransWaitForAnswerThread::ReadFS() {
  TKivConnection& Conn = *FExchange.Connection;
  TAnswer& Answer = FExchange.Client->Answer();
  const std::string AnswerFile = KivTrans2::AnswerFile(FExchange.RequestBase);
  const std::string AnswerName = AnswerFile.substr(FExchange.ServerDir.size());
  const std::string Marker = MarkerFileIn(FExchange.ServerDir);
  bool Success = false;
  bool Normal = true;
  TDirWatch* Watching;
  {
    // Watching from before the first look: an answer that appears in between
    // still ends the next pause.
    TLockGuard Lock(FWatchLock);
    FWatch = std::make_unique<TDirWatch>(FExchange.ServerDir);
    Watching = FWatch.get();
  }
  TDirWatch& Watch = *Watching;
  const bool Local = Watch.Local();
  TMarkerLiveness Liveness(Conn.AnswerTimeout());
  const int64_t WaitStart = TickCountMs();
  try {
    int64_t Deadline = TickCountMs() + Conn.AnswerTimeout();
    while (!FCancelled) {
      // A network client may not show a new file until the directory's
      // cache is dropped, nor one whose name was looked up while it was
      // missing: there the answer is looked for in a fresh listing, and its
      // name is used only once it is listed.
      bool Present;
      if (Local) {
        Present = FileExists(AnswerFile);
      } else {
        RefreshDirectory(FExchange.ServerDir);
        Present = !FindFiles(FExchange.ServerDir, AnswerName).empty();
      }
      if (Present) {
        // An answer that cannot be loaded yet is tried again, never taken as
        // an empty answer and never deleted unread.
        std::vector<std::string> Lines;
        bool Loaded = false;
        bool Oversized = FileSize(AnswerFile) > static_cast<int64_t>(MaxAnswerBytes());
        if (!Oversized) {
          try {
            Lines = LoadTextLines(AnswerFile);
            Loaded = true;
          } catch (const EInOutError&) {
          }
          Oversized = Lines.size() > MaxAnswerEntries();
        }
        if (Oversized) {
          // Taken as no answer at all: the exchange fails, the file goes.
          DeleteFile(AnswerFile);
          Success = false;
          break;
        }
        if (Loaded) {
          Answer.Lines = std::move(Lines);
          Success = true;
          Answer.GoTopLine();
          ReleaseBusy();
          DeliverOnAnswer(Success);
          DeleteFile(AnswerFile);
          break;
        }
      }
      if (TickCountMs() > Deadline) {
        bool GiveUpFlag = !Liveness.Alive(FreshModificationTime(Marker), TickCountMs());
        DeliverOnTimeOut(GiveUpFlag);
        if (GiveUpFlag) {
          GiveUp();
          Success = false;
          break;
        }
        Deadline = TickCountMs() + Conn.AnswerTimeout();
        continue;
      }
      if (Watch.Watching() && !Present) {
        const int64_t Left = Deadline - TickCountMs() + 1;
        Watch.Wait(static_cast<int>(std::min<int64_t>(Left, kWatchedRecheckMs)));
      } else {
        Watch.Wait(Local                                           ? kAnswerPollMs
                   : TickCountMs() - WaitStart < kShareQuickWaitMs ? kShareAnswerPollMs
                                                                   : kShareSlowPollMs);
      }
    }
  } catch (...) {
    // A handler raised: the wait ends without OnTransEnd, the answer file (if
    // any) is left where it is.
    Normal = false;
  }
  {
    TLockGuard Lock(FWatchLock);
    FWatch.reset();
  }
  ReleaseBusy();
  if (!Normal || FCancelled) return;
  try {
    DeliverOnTransEnd(Success);
  } catch (...) {
  }
}

}  // namespace KivTrans2
