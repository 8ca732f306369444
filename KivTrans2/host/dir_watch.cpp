// TDirWatch over inotify, with an eventfd to end a wait early.
#include "KivTrans2/host/dir_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "KivTrans2/host/share_fs.h"
#include "KivTrans2/host/thread.h"

namespace KivTrans2 {

namespace {

constexpr uint32_t kWatchedEvents = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE |
                                    IN_DELETE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                    IN_ONLYDIR;

}  // namespace

TDirWatch::TDirWatch(const std::string& Dir) {
  FWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const std::string Path = Dir.empty() ? "." : Dir;
  FLocal = IsLocalFileSystem(Path);
  if (FWakeFd < 0 || !FLocal) return;
  FNotifyFd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (FNotifyFd < 0) return;  // e.g. the per-user limit of instances is reached
  if (::inotify_add_watch(FNotifyFd, Path.c_str(), kWatchedEvents) < 0) return;
  FWatching = true;
}

TDirWatch::~TDirWatch() {
  if (FNotifyFd >= 0) ::close(FNotifyFd);
  if (FWakeFd >= 0) ::close(FWakeFd);
}

void TDirWatch::Wait(int TimeoutMs) {
  if (FWakeFd < 0) {
    Sleep(TimeoutMs);
    return;
  }
  struct pollfd Fds[2] = {{FWakeFd, POLLIN, 0}, {FNotifyFd, POLLIN, 0}};
  const nfds_t Count = FWatching ? 2 : 1;
  if (::poll(Fds, Count, TimeoutMs < 0 ? 0 : TimeoutMs) <= 0) return;  // timeout, or EINTR
  if (Fds[0].revents) {
    uint64_t Value;
    while (::read(FWakeFd, &Value, sizeof Value) > 0) {
    }
  }
  if (Count < 2 || !Fds[1].revents) return;
  alignas(struct inotify_event) char Buffer[4096];
  for (;;) {
    ssize_t Got = ::read(FNotifyFd, Buffer, sizeof Buffer);
    if (Got < 0 && errno == EINTR) continue;
    if (Got <= 0) break;
    for (ssize_t At = 0; At < Got;) {
      const auto* Event = reinterpret_cast<const struct inotify_event*>(Buffer + At);
      // The watch is gone with its directory: the caller polls from now on.
      if (Event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT))
        FWatching = false;
      At += static_cast<ssize_t>(sizeof(struct inotify_event) + Event->len);
    }
  }
}

void TDirWatch::Wake() {
  if (FWakeFd < 0) return;
  uint64_t One = 1;
  ssize_t Ignored = ::write(FWakeFd, &One, sizeof One);
  (void)Ignored;
}

}  // namespace KivTrans2
