// Threads: signal masks, timer slack and futex waits.
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

#include "KivTrans2/host/platform.h"

namespace KivTrans2::Platform {

std::thread StartThread(std::function<void()> Body) {
  // The new thread starts with every signal blocked (the mask is inherited);
  // faults such as SIGSEGV still reach it.
  sigset_t All, Previous;
  sigfillset(&All);
  pthread_sigmask(SIG_BLOCK, &All, &Previous);
  std::thread Thread;
  try {
    Thread = std::thread(std::move(Body));
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &Previous, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &Previous, nullptr);
  return Thread;
}

void SetPreciseTimedWaits() {
  // On Linux the default lets timed waits end up to 50 us late.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);  // in ns: the least there is
}

void WaitOnWord(std::atomic<uint32_t>& Word, uint32_t Expected, int64_t TimeoutNs) {
  timespec Timeout{};
  timespec* Limit = nullptr;
  if (TimeoutNs >= 0) {
    Timeout.tv_sec = static_cast<time_t>(TimeoutNs / 1000000000);
    Timeout.tv_nsec = static_cast<long>(TimeoutNs % 1000000000);
    Limit = &Timeout;
  }
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&Word), FUTEX_WAIT_PRIVATE, Expected, Limit,
            nullptr, 0);
}

void WakeWord(std::atomic<uint32_t>& Word) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&Word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
            0);
}

}  // namespace KivTrans2::Platform
