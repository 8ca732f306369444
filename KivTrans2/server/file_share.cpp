// TKivServer on a shared directory: one live server per directory, the
// marker's refresh, the listing pace on network shares and the removal of
// exchange files that nobody collects.
#include <algorithm>

#include "KivTrans2/host/files.h"
#include "KivTrans2/host/share_fs.h"
#include "KivTrans2/host/sysutils.h"
#include "KivTrans2/host/thread.h"
#include "KivTrans2/message/exchange_files.h"
#include "KivTrans2/server/file_intake.h"
#include "KivTrans2/server/kiv_server.h"
#include "KivTrans2/server/thread_timer.h"

namespace KivTrans2 {

bool TKivServer::LiveMarkerPresent() const {
  const std::string Marker = MarkerFile();
  const std::optional<int64_t> First = FreshModificationTime(Marker);
  if (!First) return false;
  // A live server refreshes its marker every kMarkerRefreshMs; a marker that
  // stays as it is for longer is a dead server's. Only this file's own times
  // are compared.
  constexpr int kLookEveryMs = 100;
  const int64_t Until = TickCountMs() + kMarkerWatchMs;
  for (;;) {
    const int64_t Left = Until - TickCountMs();
    if (Left <= 0) return false;
    CheckSynchronize(static_cast<int>(std::min<int64_t>(Left, kLookEveryMs)));
    const std::optional<int64_t> Now = FreshModificationTime(Marker);
    if (!Now) return false;  // its server has just stopped
    if (*Now != *First) return true;
  }
}

uint32_t TKivServer::FileTimerInterval() const {
  return FDirLocal ? FInterval : std::max(FInterval, kShareListingSpacingMs);
}

void TKivServer::ExamineServerDir() {
  FDirLocal = IsLocalFileSystem(GetServerDir());
  if (FFileTimer) FFileTimer->SetInterval(FileTimerInterval());
}

void TKivServer::KeepDirectory() {
  const int64_t Now = TickCountMs();
  if (FMarkerHeld && Now - FMarkerRefreshedAt >= kMarkerRefreshMs) {
    // Also puts the marker back when something removed it.
    TouchFile(MarkerFile());
    FMarkerRefreshedAt = Now;
  }
  const int64_t Period = std::min<int64_t>(kHousekeepingPeriodMs, FStaleFileAge);
  if (Now - FKeptAt >= Period) {
    FKeptAt = Now;
    RemoveStaleFiles();
  }
}

void TKivServer::RemoveStaleFiles() {
  // A file's age is counted from when this server first saw it, by this
  // machine's clock: the file server's clock is never compared with it. A
  // file that changed since (another file under the same name) starts anew.
  const std::string Dir = GetServerDir();
  const int64_t Now = TickCountMs();
  if (!FDirLocal) RefreshDirectory(Dir);
  std::unordered_map<std::string, TSeenFile> Seen;
  for (const char* Ext : kStaleCandidateExtensions) {
    for (const std::string& Name : ListFiles(ExtensionMask(Ext), Dir)) {
      const std::optional<TFileState> State = RegularFileState(Dir + Name);
      if (!State) continue;
      TSeenFile File;
      File.FirstSeenMs = Now;
      File.ModTime = State->ModTime;
      File.Size = State->Size;
      auto It = FSeenFiles.find(Name);
      if (It != FSeenFiles.end() && It->second.ModTime == File.ModTime &&
          It->second.Size == File.Size) {
        if (Now - It->second.FirstSeenMs >= static_cast<int64_t>(FStaleFileAge)) {
          DeleteFile(Dir + Name);
          continue;
        }
        File.FirstSeenMs = It->second.FirstSeenMs;
      }
      Seen[Name] = File;
    }
  }
  FSeenFiles.swap(Seen);
}

}  // namespace KivTrans2
