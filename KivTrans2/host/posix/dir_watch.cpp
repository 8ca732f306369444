// Directory watches over inotify.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "KivTrans2/host/platform.h"

namespace KivTrans2::Platform {

namespace {

// IN_ONLYDIR makes adding the watch fail when Dir is not a directory; attribute changes and the
// directory's own removal or move are watched along with its entries.
constexpr uint32_t kWatchedEvents = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE |
                                    IN_DELETE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                    IN_ONLYDIR;

}  // namespace

struct TDirWatcher {
  int NotifyFd = -1;
};

TDirWatcher* OpenDirWatch(const std::string& Dir) {
  // Non-blocking, so the drain loop in WaitDirChange ends with EAGAIN once the queue is empty
  // instead of waiting.
  int Fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (Fd < 0) return nullptr;  // e.g. the per-user limit of instances is reached
  if (::inotify_add_watch(Fd, Dir.c_str(), kWatchedEvents) < 0) {
    ::close(Fd);
    return nullptr;
  }
  return new TDirWatcher{Fd};
}

void CloseDirWatch(TDirWatcher* Watcher) {
  if (!Watcher) return;
  ::close(Watcher->NotifyFd);
  delete Watcher;
}

bool WaitDirChange(TDirWatcher* Watcher, TWakeHandle Wake, int TimeoutMs) {
  struct pollfd Fds[2] = {{Wake, POLLIN, 0}, {Watcher ? Watcher->NotifyFd : -1, POLLIN, 0}};
  const nfds_t Count = Watcher ? 2 : 1;
  if (::poll(Fds, Count, TimeoutMs < 0 ? 0 : TimeoutMs) <= 0) return true;  // timeout, or EINTR
  // The wake is drained as soon as it has fired, so a later wait on it does not return at once.
  if (Fds[0].revents) DrainWake(Wake);
  if (Count < 2 || !Fds[1].revents) return true;
  bool Watching = true;
  alignas(struct inotify_event) char Buffer[4096];
  // Reads until the queue is empty; each read holds whole events, which are walked by the header
  // size plus the name length that follows it.
  for (;;) {
    ssize_t Got = ::read(Watcher->NotifyFd, Buffer, sizeof Buffer);
    if (Got < 0 && errno == EINTR) continue;
    if (Got <= 0) break;
    for (ssize_t At = 0; At < Got;) {
      const auto* Event = reinterpret_cast<const struct inotify_event*>(Buffer + At);
      // The watch is gone with its directory.
      if (Event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) Watching = false;
      At += static_cast<ssize_t>(sizeof(struct inotify_event) + Event->len);
    }
  }
  // One ending event anywhere in the batch makes the result false, even when other changes arrived
  // with it.
  return Watching;
}

}  // namespace KivTrans2::Platform
