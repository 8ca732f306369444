// The FS answer wait: the answer file looked for in the server directory
// (woken by its changes where they are reported), its budget, the give-up rule
// (the server's marker), delivering OnAnswer and OnTransEnd.
#include <algorithm>
#include <vector>

#include "KivTrans2/client/answer_waiter.h"
#include "KivTrans2/client/kiv_client.h"
#include "KivTrans2/client/kiv_connection.h"
#include "KivTrans2/host/dir_watch.h"
#include "KivTrans2/host/exceptions.h"
#include "KivTrans2/host/files.h"
#include "KivTrans2/host/net_settings.h"
#include "KivTrans2/host/share_fs.h"
#include "KivTrans2/host/sysutils.h"
#include "KivTrans2/host/thread_annotations.h"
#include "KivTrans2/message/entry_budget.h"
#include "KivTrans2/message/exchange_files.h"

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

void TKivTransWaitForAnswerThread::TFsWaiter::Wait() {
  SetUp();
  bool Normal = true;
  try {
    Poll();
  } catch (...) {
    // A handler raised: the wait ends without OnTransEnd, the answer file (if
    // any) is left where it is.
    Normal = false;
  }
  CleanUp();
  if (!Normal || FThread.FCancelled) return;
  FThread.DeliverOnTransEndQuietly(FSuccess);
}

void TKivTransWaitForAnswerThread::TFsWaiter::SetUp() {
  const TExchange& Exchange = FThread.FExchange;
  FAnswerFile = AnswerFile(Exchange.RequestBase);
  FAnswerName = FAnswerFile.substr(Exchange.ServerDir.size());
  FMarker = MarkerFileIn(Exchange.ServerDir);
  FSuccess = false;
  {
    // Watching from before the first look: an answer that appears in between
    // still ends the next pause.
    TLockGuard Lock(FThread.FWatchLock);
    FThread.FWatch = std::make_unique<TDirWatch>(Exchange.ServerDir);
    FWatch = FThread.FWatch.get();
  }
  FLocal = FWatch->Local();
  FWaitStart = TickCountMs();
}

void TKivTransWaitForAnswerThread::TFsWaiter::CleanUp() {
  {
    TLockGuard Lock(FThread.FWatchLock);
    FThread.FWatch.reset();
  }
  FWatch = nullptr;
  FThread.ReleaseBusy();
}

void TKivTransWaitForAnswerThread::TFsWaiter::Poll() {
  TKivConnection& Conn = *FThread.FExchange.Connection;
  TMarkerLiveness Liveness(Conn.AnswerTimeout());
  FDeadline = TickCountMs() + Conn.AnswerTimeout();
  while (!FThread.FCancelled) {
    const bool Present = AnswerPresent();
    if (Present && TakeAnswer()) return;
    if (TickCountMs() > FDeadline) {
      // The end of a window: give up unless the server's marker shows it alive.
      bool GiveUpFlag = !Liveness.Alive(FreshModificationTime(FMarker), TickCountMs());
      FThread.DeliverOnTimeOut(GiveUpFlag);
      if (GiveUpFlag) {
        FThread.GiveUp();
        FSuccess = false;
        return;
      }
      FDeadline = TickCountMs() + Conn.AnswerTimeout();
      continue;
    }
    Pause(Present);
  }
}

bool TKivTransWaitForAnswerThread::TFsWaiter::AnswerPresent() {
  // A network client may not show a new file until the directory's cache is
  // dropped, nor one whose name was looked up while it was missing: there the
  // answer is looked for in a fresh listing, and its name is used only once it
  // is listed.
  if (FLocal) return FileExists(FAnswerFile);
  const std::string& Dir = FThread.FExchange.ServerDir;
  RefreshDirectory(Dir);
  return !FindFiles(Dir, FAnswerName).empty();
}

bool TKivTransWaitForAnswerThread::TFsWaiter::TakeAnswer() {
  // An answer that cannot be loaded yet is tried again, never taken as an
  // empty answer and never deleted unread.
  const TEntryBudget Budget(MaxAnswerEntries(), MaxAnswerBytes());
  std::vector<std::string> Lines;
  bool Loaded = false;
  const int64_t Size = FileSize(FAnswerFile);  // -1 when missing
  bool Oversized = !Budget.Within(0, static_cast<uint64_t>(std::max<int64_t>(Size, 0)));
  if (!Oversized) {
    try {
      Lines = LoadTextLines(FAnswerFile);
      Loaded = true;
    } catch (const EInOutError&) {
    }
    Oversized = !Budget.Within(Lines.size(), 0);
  }
  if (Oversized) {
    // Taken as no answer at all: the exchange fails, the file goes.
    DeleteFile(FAnswerFile);
    FSuccess = false;
    return true;
  }
  if (!Loaded) return false;
  TAnswer& Answer = FThread.FExchange.Client->Answer();
  Answer.Lines = std::move(Lines);
  FSuccess = true;
  Answer.GoTopLine();
  FThread.ReleaseBusy();
  FThread.DeliverOnAnswer(FSuccess);
  DeleteFile(FAnswerFile);
  return true;
}

void TKivTransWaitForAnswerThread::TFsWaiter::Pause(bool Present) {
  if (FWatch->Watching() && !Present) {
    const int64_t Left = FDeadline - TickCountMs() + 1;
    FWatch->Wait(static_cast<int>(std::min<int64_t>(Left, kWatchedRecheckMs)));
  } else {
    FWatch->Wait(FLocal                                           ? kAnswerPollMs
                 : TickCountMs() - FWaitStart < kShareQuickWaitMs ? kShareAnswerPollMs
                                                                  : kShareSlowPollMs);
  }
}

}  // namespace KivTrans2
