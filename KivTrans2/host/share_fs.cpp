// The file exchange on shared directories: local or network file system, the
// probe that gets past a network client's directory cache, fresh modification
// times, and publishing without replacing.
#include "KivTrans2/host/share_fs.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace KivTrans2 {

bool IsLocalFileSystem(const std::string& Dir) {
  struct statfs St;
  if (::statfs(Dir.empty() ? "." : Dir.c_str(), &St) != 0) return false;
  // Network and cluster file systems, and FUSE (sshfs and the like), are left
  // out on purpose: another machine's changes would go unnoticed.
  switch (static_cast<uint32_t>(St.f_type)) {
    case 0xEF53u:      // ext2, ext3, ext4
    case 0x58465342u:  // xfs
    case 0x9123683Eu:  // btrfs
    case 0x01021994u:  // tmpfs
    case 0x858458F6u:  // ramfs
    case 0x794C7630u:  // overlayfs
    case 0xF2F52010u:  // f2fs
    case 0x2FC12FC1u:  // zfs
    case 0x3153464Au:  // jfs
    case 0x52654973u:  // reiserfs
    case 0xCA451A4Eu:  // bcachefs
      return true;
    default:
      return false;
  }
}

namespace {

std::string HostName() {
  char Buffer[256] = {};
  if (::gethostname(Buffer, sizeof Buffer - 1) != 0 || Buffer[0] == 0) return "host";
  return Buffer;
}

bool Exists(const std::string& Name) {
  struct stat St;
  return ::lstat(Name.c_str(), &St) == 0;
}

// Link count of Name; 0 when it cannot be examined.
nlink_t LinkCount(const std::string& Name) {
  struct stat St;
  return ::lstat(Name.c_str(), &St) == 0 ? St.st_nlink : 0;
}

bool NotSupported(int Error) {
  return Error == EINVAL || Error == ENOSYS || Error == EOPNOTSUPP || Error == ENOTSUP;
}

// The last resort: a plain rename, once NewName is seen to be free.
TPublishResult RenameIfFree(const std::string& OldName, const std::string& NewName) {
  if (Exists(NewName)) return TPublishResult::TargetExists;
  if (::rename(OldName.c_str(), NewName.c_str()) == 0) return TPublishResult::Published;
  // Nothing else removes the working file: when it has gone, the rename was
  // made (and its reply lost, or the new name already taken).
  return Exists(OldName) ? TPublishResult::Failed : TPublishResult::Published;
}

}  // namespace

bool RefreshDirectory(const std::string& Dir) {
  // A name no other process (on this machine or another) uses, and one that
  // no exchange mask matches.
  static const std::string Host = HostName();
  static std::atomic<uint64_t> Counter{0};
  std::string Probe = Dir;
  if (!Probe.empty() && Probe.back() != '/') Probe += '/';
  Probe += ".kivprobe-" + Host + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(Counter.fetch_add(1));
  // A directory costs two requests (no open and close as for a file).
  if (::mkdir(Probe.c_str(), 0700) != 0) return false;
  ::rmdir(Probe.c_str());
  return true;
}

std::optional<int64_t> FreshModificationTime(const std::string& FileName) {
  // Opening makes NFS revalidate the attributes (close-to-open consistency)
  // and sshfs fetch them afresh into its own cache; AT_STATX_FORCE_SYNC then
  // makes the kernel ask the file system instead of answering from its
  // attribute cache (FUSE with attr_timeout, NFS with actimeo).
  int Fd;
  do {
    Fd = ::open(FileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (Fd < 0 && errno == EINTR);
  if (Fd < 0) return std::nullopt;
  std::optional<int64_t> Time;
#ifdef AT_STATX_FORCE_SYNC
  struct statx Stx;
  if (::statx(Fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_MTIME, &Stx) == 0)
    Time = static_cast<int64_t>(Stx.stx_mtime.tv_sec) * 1000000000 + Stx.stx_mtime.tv_nsec;
#endif
  struct stat St;
  if (!Time && ::fstat(Fd, &St) == 0)
    Time = static_cast<int64_t>(St.st_mtim.tv_sec) * 1000000000 + St.st_mtim.tv_nsec;
  ::close(Fd);
  return Time;
}

std::optional<TFileState> RegularFileState(const std::string& FileName) {
  struct stat St;
  if (::stat(FileName.c_str(), &St) != 0 || !S_ISREG(St.st_mode)) return std::nullopt;
  TFileState State;
  State.ModTime = static_cast<int64_t>(St.st_mtim.tv_sec) * 1000000000 + St.st_mtim.tv_nsec;
  State.Size = static_cast<int64_t>(St.st_size);
  return State;
}

bool TouchFile(const std::string& FileName) {
  if (::utimensat(AT_FDCWD, FileName.c_str(), nullptr, 0) == 0) return true;
  if (errno != ENOENT) return false;
  int Fd;
  do {
    Fd = ::open(FileName.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
  } while (Fd < 0 && errno == EINTR);
  if (Fd < 0) return false;
  ::close(Fd);
  return true;
}

TPublishResult PublishFile(const std::string& OldName, const std::string& NewName) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, OldName.c_str(), AT_FDCWD, NewName.c_str(), RENAME_NOREPLACE) == 0)
    return TPublishResult::Published;
  if (errno == EEXIST) return TPublishResult::TargetExists;
  if (!NotSupported(errno))
    return Exists(OldName) ? TPublishResult::Failed : TPublishResult::Published;
#endif
  // No renaming without replacing here (sshfs, many SMB and FUSE mounts): a
  // hard link fails when the target exists.
  if (::link(OldName.c_str(), NewName.c_str()) == 0) {
    ::unlink(OldName.c_str());
    return TPublishResult::Published;
  }
  const int Error = errno;
  if (Error == EEXIST) return TPublishResult::TargetExists;
  // No hard links either (sshfs -o disable_hardlink, exFAT, FAT, most SMB
  // mounts). EPERM is also what sshfs reports when the target appeared after
  // the kernel had looked for it: the rename below sees it.
  if (Error == EPERM || Error == EMLINK || Error == EXDEV || NotSupported(Error))
    return RenameIfFree(OldName, NewName);
  // An error that may hide a link that was made: look before anything else.
  if (!Exists(OldName)) return TPublishResult::Failed;
  if (Exists(NewName)) {
    if (LinkCount(OldName) < 2) return TPublishResult::TargetExists;  // another's file
    ::unlink(OldName.c_str());
    return TPublishResult::Published;
  }
  // The new name is gone while the working file is still there. A file
  // system that links and then looks the new name up again reports ENOENT
  // when another machine took the file in between: it was published.
  if (Error == ENOENT) {
    ::unlink(OldName.c_str());
    return TPublishResult::Published;
  }
  return TPublishResult::Failed;
}

}  // namespace KivTrans2
