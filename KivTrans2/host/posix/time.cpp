// Local time.
#include <ctime>

#include "KivTrans2/host/platform.h"

namespace KivTrans2::Platform {

// Seconds east of UTC for local time at UnixSeconds, read from tm_gmtoff; 0 when localtime_r
// fails.
int64_t UtcOffsetSeconds(int64_t UnixSeconds) {
  time_t Secs = static_cast<time_t>(UnixSeconds);
  struct tm Local;
  if (localtime_r(&Secs, &Local) == nullptr) return 0;
  return Local.tm_gmtoff;
}

}  // namespace KivTrans2::Platform
