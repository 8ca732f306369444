// host/windows/windows_api.h — the Win32 and Winsock headers for the sources of
// host/windows/, and nothing else includes them. The macros they define over
// names of the library are undefined right away.
#pragma once

// Winsock 2 before windows.h, which would otherwise bring in the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>
#include <mstcpip.h>
#include <windows.h>

#undef CreateFile
#undef DeleteFile
#undef FindResource
#undef GetMessage
#undef RegisterClass
#undef RenameFile
#undef SetPort
#undef near
#undef far
#undef interface
