// Files and directories over the POSIX calls, and the ways of the shared
// directories' file systems (network and FUSE mounts among them).
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>

#include "KivTrans2/host/platform.h"

namespace KivTrans2::Platform {

namespace {

int OpenRetrying(const std::string& FileName, int Flags, TError& Error) {
  int Fd;
  do {
    Fd = ::open(FileName.c_str(), Flags, 0666);
  } while (Fd < 0 && errno == EINTR);
  if (Fd < 0) Error = errno;
  return Fd;
}

int64_t Nanoseconds(const timespec& Time) {
  return static_cast<int64_t>(Time.tv_sec) * 1000000000 + Time.tv_nsec;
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
TRenameResult RenameIfFree(const std::string& OldName, const std::string& NewName) {
  if (PathExists(NewName)) return TRenameResult::TargetExists;
  if (::rename(OldName.c_str(), NewName.c_str()) == 0) return TRenameResult::Renamed;
  // Nothing else removes the working file: when it has gone, the rename was
  // made (and its reply lost, or the new name already taken).
  return PathExists(OldName) ? TRenameResult::Failed : TRenameResult::Renamed;
}

}  // namespace

TFile FileOpenRead(const std::string& FileName, TError& Error) {
  // Non-blocking, so that a FIFO in a shared directory cannot stall the
  // reader in open.
  return OpenRetrying(FileName, O_RDONLY | O_CLOEXEC | O_NONBLOCK, Error);
}

TFile FileCreate(const std::string& FileName, bool Exclusive, TError& Error) {
  return OpenRetrying(FileName, O_WRONLY | O_CREAT | O_CLOEXEC | (Exclusive ? O_EXCL : O_TRUNC),
                      Error);
}

bool FileIsRegular(TFile File, bool& Regular, TError& Error) {
  struct stat St;
  if (::fstat(File, &St) != 0) {
    Error = errno;
    return false;
  }
  Regular = S_ISREG(St.st_mode);
  return true;
}

std::ptrdiff_t FileRead(TFile File, char* Data, size_t Size, TError& Error) {
  for (;;) {
    ssize_t Got = ::read(File, Data, Size);
    if (Got >= 0) return Got;
    if (errno == EINTR) continue;
    Error = errno;
    return -1;
  }
}

std::ptrdiff_t FileWrite(TFile File, const char* Data, size_t Size, TError& Error) {
  for (;;) {
    ssize_t Put = ::write(File, Data, Size);
    if (Put >= 0) return Put;
    if (errno == EINTR) continue;
    Error = errno;
    return -1;
  }
}

TError FileClose(TFile File) {
  // EINTR: the descriptor is closed all the same.
  if (::close(File) != 0 && errno != EINTR) return errno;
  return 0;
}

bool PathInfo(const std::string& Path, TPathInfo& Info) {
  struct stat St;
  if (::stat(Path.c_str(), &St) != 0) return false;
  Info.Directory = S_ISDIR(St.st_mode);
  Info.Regular = S_ISREG(St.st_mode);
  Info.Size = static_cast<int64_t>(St.st_size);
  Info.ModTimeNs = Nanoseconds(St.st_mtim);
  return true;
}

bool PathExists(const std::string& Path) {
  struct stat St;
  return ::lstat(Path.c_str(), &St) == 0;
}

bool RemoveFile(const std::string& FileName) {
  return ::unlink(FileName.c_str()) == 0;
}

bool RenamePath(const std::string& OldName, const std::string& NewName) {
  return ::rename(OldName.c_str(), NewName.c_str()) == 0;
}

bool MakeDir(const std::string& Path) {
  return ::mkdir(Path.c_str(), 0700) == 0;
}

bool RemoveDir(const std::string& Path) {
  return ::rmdir(Path.c_str()) == 0;
}

std::vector<std::string> ListDirectory(const std::string& Dir) {
  std::vector<std::string> Names;
  DIR* D = ::opendir(Dir.c_str());
  if (!D) return Names;
  while (struct dirent* Entry = ::readdir(D)) {
    std::string Name = Entry->d_name;
    if (Name == "." || Name == "..") continue;
    Names.push_back(std::move(Name));
  }
  ::closedir(D);
  return Names;
}

bool MatchesMask(const std::string& Name, const std::string& Mask, bool IgnoreCase) {
  return ::fnmatch(Mask.c_str(), Name.c_str(), IgnoreCase ? FNM_CASEFOLD : 0) == 0;
}

bool IsLocalFileSystem(const std::string& Dir) {
  struct statfs St;
  if (::statfs(Dir.c_str(), &St) != 0) return false;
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

std::optional<int64_t> FreshModificationTime(const std::string& FileName) {
  // Opening makes NFS revalidate the attributes (close-to-open consistency)
  // and sshfs fetch them afresh into its own cache; AT_STATX_FORCE_SYNC then
  // makes the kernel ask the file system instead of answering from its
  // attribute cache (FUSE with attr_timeout, NFS with actimeo).
  TError Error = 0;
  int Fd = OpenRetrying(FileName, O_RDONLY | O_CLOEXEC | O_NONBLOCK, Error);
  if (Fd < 0) return std::nullopt;
  std::optional<int64_t> Time;
#ifdef AT_STATX_FORCE_SYNC
  struct statx Stx;
  if (::statx(Fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_MTIME, &Stx) == 0)
    Time = static_cast<int64_t>(Stx.stx_mtime.tv_sec) * 1000000000 + Stx.stx_mtime.tv_nsec;
#endif
  struct stat St;
  if (!Time && ::fstat(Fd, &St) == 0) Time = Nanoseconds(St.st_mtim);
  ::close(Fd);
  return Time;
}

bool TouchFile(const std::string& FileName) {
  if (::utimensat(AT_FDCWD, FileName.c_str(), nullptr, 0) == 0) return true;
  if (errno != ENOENT) return false;
  TError Error = 0;
  int Fd = OpenRetrying(FileName, O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, Error);
  if (Fd < 0) return false;
  ::close(Fd);
  return true;
}

TRenameResult RenameNoReplace(const std::string& OldName, const std::string& NewName) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, OldName.c_str(), AT_FDCWD, NewName.c_str(), RENAME_NOREPLACE) == 0)
    return TRenameResult::Renamed;
  if (errno == EEXIST) return TRenameResult::TargetExists;
  if (!NotSupported(errno))
    return PathExists(OldName) ? TRenameResult::Failed : TRenameResult::Renamed;
#endif
  // No renaming without replacing here (sshfs, many SMB and FUSE mounts): a
  // hard link fails when the target exists.
  if (::link(OldName.c_str(), NewName.c_str()) == 0) {
    ::unlink(OldName.c_str());
    return TRenameResult::Renamed;
  }
  const int Error = errno;
  if (Error == EEXIST) return TRenameResult::TargetExists;
  // No hard links either (sshfs -o disable_hardlink, exFAT, FAT, most SMB
  // mounts). EPERM is also what sshfs reports when the target appeared after
  // the kernel had looked for it: the rename below sees it.
  if (Error == EPERM || Error == EMLINK || Error == EXDEV || NotSupported(Error))
    return RenameIfFree(OldName, NewName);
  // An error that may hide a link that was made: look before anything else.
  if (!PathExists(OldName)) return TRenameResult::Failed;
  if (PathExists(NewName)) {
    if (LinkCount(OldName) < 2) return TRenameResult::TargetExists;  // another's file
    ::unlink(OldName.c_str());
    return TRenameResult::Renamed;
  }
  // The new name is gone while the working file is still there. A file
  // system that links and then looks the new name up again reports ENOENT
  // when another machine took the file in between: it was published.
  if (Error == ENOENT) {
    ::unlink(OldName.c_str());
    return TRenameResult::Renamed;
  }
  return TRenameResult::Failed;
}

}  // namespace KivTrans2::Platform
