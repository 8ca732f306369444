// Compiled for syntax only, with _WIN32 defined on this machine (see
// tests/CMakeLists.txt): the Windows branches of the headers that an
// application or a host/windows/ source includes must at least parse, and
// choose the Windows types.
#include <KivTrans2/KivTrans2.h>

#include <cstdint>
#include <type_traits>

#include "KivTrans2/host/dir_watch.h"
#include "KivTrans2/host/files.h"
#include "KivTrans2/host/net_socket.h"
#include "KivTrans2/host/platform.h"
#include "KivTrans2/host/udp.h"

static_assert(std::is_same_v<KivTrans2::TWakeHandle, void*>);
static_assert(std::is_same_v<KivTrans2::Platform::TSocket, std::uintptr_t>);
static_assert(std::is_same_v<KivTrans2::Platform::TFile, void*>);
static_assert(std::is_same_v<decltype(KivTrans2::MainThreadWakeFd()), void*>);
