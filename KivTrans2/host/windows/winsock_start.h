// host/windows/winsock_start.h — Winsock's start, once per process. Internal
// to host/windows/.
#pragma once

#include "KivTrans2/host/platform.h"

namespace KivTrans2::Platform {

// Starts Winsock on the first call (later calls return at once); 0, or the
// reason it could not start. Winsock stays started until the process ends.
TError EnsureWinsock();

}  // namespace KivTrans2::Platform
