// The system's error codes (GetLastError and WSAGetLastError share one range)
// sorted for the portable code.
#include "KivTrans2/host/windows/windows_api.h"

#include "KivTrans2/host/platform.h"

namespace KivTrans2::Platform {

// Maps Winsock and Win32 codes alike onto the portable kinds, so callers test a kind rather than a
// code. Any code not listed is Other; for example, WSAEADDRNOTAVAIL counts as Unreachable.
TErrorKind KindOf(TError Error) {
  switch (Error) {
    case 0:
      return TErrorKind::None;
    case WSAEWOULDBLOCK:
      return TErrorKind::WouldBlock;
    case WSAEINTR:
      return TErrorKind::Interrupted;
    case WSAEINPROGRESS:
    case WSAEALREADY:
      return TErrorKind::InProgress;
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAESHUTDOWN:
    case WSAENOTCONN:
    case ERROR_BROKEN_PIPE:
    case ERROR_NETNAME_DELETED:
      return TErrorKind::PeerGone;
    case WSAECONNREFUSED:
    case ERROR_CONNECTION_REFUSED:
      return TErrorKind::Refused;
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
    case WSAENETDOWN:
    case WSAEADDRNOTAVAIL:
    case ERROR_NETWORK_UNREACHABLE:
    case ERROR_HOST_UNREACHABLE:
      return TErrorKind::Unreachable;
    case WSAEMFILE:
    case WSAENOBUFS:
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return TErrorKind::NoResources;
    case WSAETIMEDOUT:
    case ERROR_TIMEOUT:
      return TErrorKind::TimedOut;
    default:
      return TErrorKind::Other;
  }
}

// Gets the system's message in the default language. Trailing newlines, spaces and full stops are
// trimmed, so the text fits inside a sentence. The buffer FormatMessageA allocates is freed with
// LocalFree.
std::string ErrorText(TError Error) {
  char* Text = nullptr;
  const DWORD Length = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(Error), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
      reinterpret_cast<char*>(&Text), 0, nullptr);
  std::string Result;
  if (Length > 0 && Text != nullptr) {
    Result.assign(Text, Length);
    while (!Result.empty() && (Result.back() == '\n' || Result.back() == '\r' ||
                               Result.back() == ' ' || Result.back() == '.'))
      Result.pop_back();
  }
  if (Text != nullptr) ::LocalFree(Text);
  // If there is no message, or only trimmed characters, the result is "system error " followed by
  // the number, for example "system error 10060".
  if (Result.empty()) Result = "system error " + std::to_string(Error);
  return Result;
}

// Returns a code that KindOf maps to TimedOut.
TError TimedOutError() {
  return WSAETIMEDOUT;
}

}  // namespace KivTrans2::Platform
