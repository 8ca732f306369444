// Wakes over eventfd: a counter that poll reports readable while it is not 0.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "KivTrans2/host/platform.h"

namespace KivTrans2::Platform {

TWakeHandle OpenWake(TError& Error) {
  int Fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (Fd < 0) Error = errno;
  return Fd;
}

void CloseWake(TWakeHandle Wake) {
  if (Wake >= 0) ::close(Wake);
}

void SignalWake(TWakeHandle Wake) {
  if (Wake < 0) return;
  uint64_t One = 1;
  ssize_t N;
  do {
    N = ::write(Wake, &One, sizeof One);
  } while (N < 0 && errno == EINTR);
  // EAGAIN: the counter is at its limit, so it is readable already.
}

void DrainWake(TWakeHandle Wake) {
  if (Wake < 0) return;
  uint64_t Count;
  ssize_t N;
  do {
    N = ::read(Wake, &Count, sizeof Count);
  } while (N < 0 && errno == EINTR);
}

}  // namespace KivTrans2::Platform
