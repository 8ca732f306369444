// TDirWatch over the platform's directory watch, with a wake to end a wait
// early.
#include "KivTrans2/host/dir_watch.h"

#include "KivTrans2/host/platform.h"
#include "KivTrans2/host/share_fs.h"
#include "KivTrans2/host/thread.h"

namespace KivTrans2 {

TDirWatch::TDirWatch(const std::string& Dir) {
  Platform::TError Error = 0;
  FWake = Platform::OpenWake(Error);
  const std::string Path = Dir.empty() ? "." : Dir;
  FLocal = IsLocalFileSystem(Path);
  if (FWake == Platform::kNoWake || !FLocal) return;
  FWatcher = Platform::OpenDirWatch(Path);
  FWatching = FWatcher != nullptr;
}

TDirWatch::~TDirWatch() {
  Platform::CloseDirWatch(FWatcher);
  Platform::CloseWake(FWake);
}

void TDirWatch::Wait(int TimeoutMs) {
  if (FWake == Platform::kNoWake) {
    Sleep(TimeoutMs);
    return;
  }
  // The caller polls once the watch has ended.
  if (!Platform::WaitDirChange(FWatching ? FWatcher : nullptr, FWake, TimeoutMs)) FWatching = false;
}

void TDirWatch::Wake() {
  Platform::SignalWake(FWake);
}

}  // namespace KivTrans2
