// The system's error codes (errno) sorted for the portable code.
#include <cerrno>
#include <cstring>

#include "KivTrans2/host/platform.h"

namespace KivTrans2::Platform {

TErrorKind KindOf(TError Error) {
  switch (Error) {
    case 0:
      return TErrorKind::None;
    // EAGAIN and EWOULDBLOCK share one value on many systems, where a second case label with that
    // value would not compile.
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return TErrorKind::WouldBlock;
    case EINTR:
      return TErrorKind::Interrupted;
    case EINPROGRESS:
      return TErrorKind::InProgress;
    case EPIPE:
    case ECONNRESET:
      return TErrorKind::PeerGone;
    case ECONNREFUSED:
      return TErrorKind::Refused;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    // EADDRNOTAVAIL is sorted with the routing failures rather than as Other.
    case EADDRNOTAVAIL:
      return TErrorKind::Unreachable;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return TErrorKind::NoResources;
    case ETIMEDOUT:
      return TErrorKind::TimedOut;
    default:
      return TErrorKind::Other;
  }
}

std::string ErrorText(TError Error) {
  // The text strerror points to is copied into the returned string.
  return std::strerror(Error);
}

TError TimedOutError() {
  return ETIMEDOUT;
}

}  // namespace KivTrans2::Platform
