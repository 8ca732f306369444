// Threads: no signal mask to set, timer resolution, and waits on a word.
#include "KivTrans2/host/windows/windows_api.h"

#include <mutex>

#include "KivTrans2/host/platform.h"

namespace KivTrans2::Platform {

std::thread StartThread(std::function<void()> Body) {
  // Console control events run on a thread of their own here: nothing to
  // keep away from the library's threads.
  return std::thread(std::move(Body));
}

void SetPreciseTimedWaits() {
  // The default clock tick lets a timed wait end up to 15.6 ms late; asked
  // for once per process, kept until it ends.
  static std::once_flag Once;
  std::call_once(Once, [] {
    using TTimeBeginPeriod = UINT(WINAPI*)(UINT);
    if (HMODULE Winmm = ::LoadLibraryW(L"winmm.dll")) {
      auto Begin = reinterpret_cast<TTimeBeginPeriod>(
          reinterpret_cast<void*>(::GetProcAddress(Winmm, "timeBeginPeriod")));
      if (Begin != nullptr) Begin(1);
    }
  });
}

void WaitOnWord(std::atomic<uint32_t>& Word, uint32_t Expected, int64_t TimeoutNs) {
  DWORD Ms = INFINITE;
  if (TimeoutNs >= 0) {
    const int64_t Rounded = (TimeoutNs + 999999) / 1000000;
    Ms = Rounded >= static_cast<int64_t>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(Rounded);
  }
  ::WaitOnAddress(reinterpret_cast<volatile void*>(&Word), &Expected, sizeof Expected, Ms);
}

void WakeWord(std::atomic<uint32_t>& Word) {
  ::WakeByAddressSingle(reinterpret_cast<void*>(&Word));
}

}  // namespace KivTrans2::Platform
