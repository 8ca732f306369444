// The file exchange on shared directories: local or network file system, the
// probe that gets past a network client's directory cache, fresh modification
// times, and publishing without replacing.
#include "KivTrans2/host/share_fs.h"

#include <atomic>

#include "KivTrans2/host/platform.h"

namespace KivTrans2 {

bool IsLocalFileSystem(const std::string& Dir) {
  return Platform::IsLocalFileSystem(Dir.empty() ? "." : Dir);
}

bool RefreshDirectory(const std::string& Dir) {
  // A name no other process (on this machine or another) uses, and one that
  // no exchange mask matches.
  static const std::string Host = [] {
    std::string Name = Platform::HostName();
    return Name.empty() ? std::string("host") : Name;
  }();
  static std::atomic<uint64_t> Counter{0};
  std::string Probe = Dir;
  if (!Probe.empty() && Probe.back() != '/') Probe += '/';
  Probe += ".kivprobe-" + Host + "-" + std::to_string(Platform::ProcessId()) + "-" +
           std::to_string(Counter.fetch_add(1));
  // A directory costs two requests (no open and close as for a file).
  if (!Platform::MakeDir(Probe)) return false;
  Platform::RemoveDir(Probe);
  return true;
}

std::optional<int64_t> FreshModificationTime(const std::string& FileName) {
  return Platform::FreshModificationTime(FileName);
}

std::optional<TFileState> RegularFileState(const std::string& FileName) {
  Platform::TPathInfo Info;
  if (!Platform::PathInfo(FileName, Info) || !Info.Regular) return std::nullopt;
  TFileState State;
  State.ModTime = Info.ModTimeNs;
  State.Size = Info.Size;
  return State;
}

bool TouchFile(const std::string& FileName) {
  return Platform::TouchFile(FileName);
}

TPublishResult PublishFile(const std::string& OldName, const std::string& NewName) {
  switch (Platform::RenameNoReplace(OldName, NewName)) {
    case Platform::TRenameResult::Renamed:
      return TPublishResult::Published;
    case Platform::TRenameResult::TargetExists:
      return TPublishResult::TargetExists;
    default:
      return TPublishResult::Failed;
  }
}

}  // namespace KivTrans2
