// host/share_fs.h — what the file exchange needs to work on a directory that
// other machines share: telling a network file system from a local one,
// seeing other machines' changes through the caches of a network client, the
// marker's modification time, and publishing a file without replacing
// another. Internal API of the library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "KivTrans2/host/kiv_export.h"

namespace KivTrans2 {

// True when every change in Dir ("" is the current directory) passes through
// this machine's kernel (ext4, xfs, btrfs, tmpfs, ...). False for network and
// FUSE file systems (NFS, SMB/CIFS, sshfs, ...), for file systems not known to
// be local, and when Dir cannot be examined.
bool IsLocalFileSystem(const std::string& Dir);

// Makes the next listing of Dir ask the file server instead of the network
// client's caches: creates and removes a probe directory of this process in
// Dir (a change made by this client makes it drop what it cached of the
// directory's entries and compare the directory's state with the server's).
// Costs a few round trips; meant for non-local file systems. A name looked up
// while it did not exist may still be cached as missing (negative look-up
// caching): look for a new file in a listing, not by its name. Never raises;
// false when the probe could not be created (a read-only directory: the
// caches stay as they are).
bool RefreshDirectory(const std::string& Dir);

// A file's modification time in nanoseconds as the file server has it now, not
// as a network client cached it (the file is opened, which revalidates its
// attributes on NFS and sshfs, then examined with AT_STATX_FORCE_SYNC, which
// gets past the kernel's attribute cache); nullopt when the file does not
// exist or cannot be opened.
std::optional<int64_t> FreshModificationTime(const std::string& FileName);

// A regular file's modification time (nanoseconds) and size, as the file
// system shows them now (possibly from a network client's cache); nullopt for
// a missing file and anything that is not a regular file.
struct TFileState {
  int64_t ModTime = 0;
  int64_t Size = 0;
  bool operator==(const TFileState&) const = default;
};
std::optional<TFileState> RegularFileState(const std::string& FileName);

// Sets FileName's modification time to now, creating the file empty when it
// is missing. Never truncates. False when neither worked.
bool TouchFile(const std::string& FileName);

enum class TPublishResult {
  Published,     // the file is under NewName now (it may already have been taken from there)
  TargetExists,  // NewName exists: nothing changed, take another name
  Failed,        // not published; OldName stays
};

// Renames OldName to NewName without ever replacing an existing NewName, on
// any file system: renameat2(RENAME_NOREPLACE); where that is not supported, a
// hard link and the removal of OldName; where hard links are not supported
// either, a rename after making sure NewName is free. After an error that may
// hide a completed step (a network file system that fails to look the new name
// up again after linking, because another machine took the file meanwhile),
// it looks at both names before it reports a failure, so a published file is
// never published a second time.
TPublishResult PublishFile(const std::string& OldName, const std::string& NewName);

}  // namespace KivTrans2
