// Local time.
#include "KivTrans2/host/windows/windows_api.h"

#include <cstdint>

#include "KivTrans2/host/platform.h"

namespace KivTrans2::Platform {

int64_t UtcOffsetSeconds(int64_t UnixSeconds) {
  // From the time zone's rules for that moment's year (daylight saving
  // included), as localtime does elsewhere.
  const uint64_t Ticks = static_cast<uint64_t>(UnixSeconds + 11644473600LL) * 10000000ULL;
  FILETIME Utc;
  Utc.dwLowDateTime = static_cast<DWORD>(Ticks);
  Utc.dwHighDateTime = static_cast<DWORD>(Ticks >> 32);
  SYSTEMTIME UtcTime, LocalTime;
  if (!::FileTimeToSystemTime(&Utc, &UtcTime)) return 0;
  if (!::SystemTimeToTzSpecificLocalTime(nullptr, &UtcTime, &LocalTime)) return 0;
  FILETIME Local;
  if (!::SystemTimeToFileTime(&LocalTime, &Local)) return 0;
  const int64_t LocalTicks = static_cast<int64_t>(
      (static_cast<uint64_t>(Local.dwHighDateTime) << 32) | Local.dwLowDateTime);
  return (LocalTicks - static_cast<int64_t>(Ticks)) / 10000000;
}

}  // namespace KivTrans2::Platform
