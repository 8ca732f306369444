// IPv4 sockets over the BSD socket calls, and poll with a wake beside them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "KivTrans2/host/platform.h"

namespace KivTrans2::Platform {

namespace {

// Port is cast to 16 bits, so a larger value wraps modulo 65536: for example, 70000 becomes 4464.
sockaddr_in ToSockaddr(const TAddress& Address) {
  sockaddr_in In = {};
  In.sin_family = AF_INET;
  In.sin_port = htons(static_cast<uint16_t>(Address.Port));
  In.sin_addr.s_addr = htonl(Address.IP);
  return In;
}

TAddress FromSockaddr(const sockaddr_in& In) {
  return {ntohl(In.sin_addr.s_addr), ntohs(In.sin_port)};
}

unsigned Events(unsigned Want) {
  return ((Want & kReadable) ? POLLIN : 0) | ((Want & kWritable) ? POLLOUT : 0);
}

// An error, a hang-up and an invalid descriptor (POLLNVAL) all become kBroken, and a socket may
// report readable and broken together.
unsigned Found(short Revents) {
  return ((Revents & POLLIN) ? kReadable : 0u) | ((Revents & POLLOUT) ? kWritable : 0u) |
         ((Revents & (POLLERR | POLLHUP | POLLNVAL)) ? kBroken : 0u);
}

}  // namespace

TSocket OpenSocket(TSocketKind Kind, bool NonBlocking, TError& Error) {
  // Close-on-exec and non-blocking are set in the same call that creates the socket, so no child
  // started in between can inherit it. On failure socket returns -1, which equals kNoSocket.
  const int Type = (Kind == TSocketKind::Stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC |
                   (NonBlocking ? SOCK_NONBLOCK : 0);
  int Fd = ::socket(AF_INET, Type, 0);
  if (Fd < 0) Error = errno;
  return Fd;
}

void CloseSocket(TSocket Socket) {
  if (Socket >= 0) ::close(Socket);  // not retried on EINTR: the descriptor is gone either way
}

void SetNonBlocking(TSocket Socket) {
  int On = 1;
  ::ioctl(Socket, FIONBIO, &On);  // one call, where F_GETFL and F_SETFL take two
}

void SetReuseAddress(TSocket Socket) {
  int One = 1;
  ::setsockopt(Socket, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
}

TError SetBroadcast(TSocket Socket, bool Value) {
  int Flag = Value ? 1 : 0;
  return ::setsockopt(Socket, SOL_SOCKET, SO_BROADCAST, &Flag, sizeof Flag) == 0 ? 0 : errno;
}

void SetNoDelay(TSocket Socket) {
  int One = 1;
  ::setsockopt(Socket, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
}

void SetKeepAlive(TSocket Socket, int IdleS, int IntervalS, int Probes) {
  int One = 1;
  ::setsockopt(Socket, SOL_SOCKET, SO_KEEPALIVE, &One, sizeof One);
  ::setsockopt(Socket, IPPROTO_TCP, TCP_KEEPIDLE, &IdleS, sizeof IdleS);
  ::setsockopt(Socket, IPPROTO_TCP, TCP_KEEPINTVL, &IntervalS, sizeof IntervalS);
  ::setsockopt(Socket, IPPROTO_TCP, TCP_KEEPCNT, &Probes, sizeof Probes);
}

// Linux reads back twice the figure it grants. For example, asking for 1000000 under a cap of
// 200000 reads back 400000, which is below the request, so the root-only SO_RCVBUFFORCE is tried.
// A failing getsockopt leaves Got at 0, which also leads to the forced attempt.
int GrowReceiveBuffer(TSocket Socket, int Bytes) {
  int Got = 0;
  socklen_t Length = sizeof Got;
  ::setsockopt(Socket, SOL_SOCKET, SO_RCVBUF, &Bytes, sizeof Bytes);
  ::getsockopt(Socket, SOL_SOCKET, SO_RCVBUF, &Got, &Length);
  if (Got < Bytes) {
    // The system doubles the asked figure for its overhead; FORCE (root
    // only) does too.
    ::setsockopt(Socket, SOL_SOCKET, SO_RCVBUFFORCE, &Bytes, sizeof Bytes);
    Length = sizeof Got;
    ::getsockopt(Socket, SOL_SOCKET, SO_RCVBUF, &Got, &Length);
  }
  return Got;
}

TError Bind(TSocket Socket, const TAddress& Address) {
  const sockaddr_in In = ToSockaddr(Address);
  return ::bind(Socket, reinterpret_cast<const sockaddr*>(&In), sizeof In) == 0 ? 0 : errno;
}

TError Listen(TSocket Socket) {
  // SOMAXCONN asks for the system's largest default backlog of pending connections.
  return ::listen(Socket, SOMAXCONN) == 0 ? 0 : errno;
}

TSocket Accept(TSocket Listener, TAddress& Peer, TError& Error) {
  sockaddr_in In = {};
  socklen_t Length = sizeof In;
  // accept4 sets non-blocking and close-on-exec on the new socket itself, not by taking them from
  // the listener.
  int Fd =
      ::accept4(Listener, reinterpret_cast<sockaddr*>(&In), &Length, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (Fd < 0)
    Error = errno;
  else
    Peer = FromSockaddr(In);
  return Fd;
}

TError StartConnect(TSocket Socket, const TAddress& Address) {
  const sockaddr_in In = ToSockaddr(Address);
  // On a non-blocking socket, connect usually fails with EINPROGRESS, which KindOf sorts as
  // InProgress.
  return ::connect(Socket, reinterpret_cast<const sockaddr*>(&In), sizeof In) == 0 ? 0 : errno;
}

TError ConnectResult(TSocket Socket) {
  int Error = 0;
  socklen_t Length = sizeof Error;
  // SO_ERROR holds the outcome of the finished connect, 0 when it succeeded; reading it also
  // clears it.
  if (::getsockopt(Socket, SOL_SOCKET, SO_ERROR, &Error, &Length) != 0) return errno;
  return Error;
}

bool LocalAddress(TSocket Socket, TAddress& Address) {
  sockaddr_in In = {};
  socklen_t Length = sizeof In;
  if (::getsockname(Socket, reinterpret_cast<sockaddr*>(&In), &Length) != 0) return false;
  Address = FromSockaddr(In);
  return true;
}

std::ptrdiff_t Send(TSocket Socket, const char* Data, size_t Size, TError& Error) {
  // MSG_DONTWAIT makes this one call non-blocking even on a blocking socket. MSG_NOSIGNAL turns a
  // broken pipe into EPIPE instead of SIGPIPE, and KindOf sorts EPIPE as PeerGone.
  ssize_t N = ::send(Socket, Data, Size, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (N < 0) Error = errno;
  return N;
}

std::ptrdiff_t Receive(TSocket Socket, char* Data, size_t Size, TError& Error) {
  ssize_t N = ::recv(Socket, Data, Size, MSG_DONTWAIT);
  if (N < 0) Error = errno;
  return N;
}

std::ptrdiff_t SendTo(TSocket Socket, const char* Data, size_t Size, const TAddress& To,
                      TError& Error) {
  const sockaddr_in In = ToSockaddr(To);
  // No MSG_DONTWAIT here, so on a blocking socket this call waits for buffer room.
  ssize_t N =
      ::sendto(Socket, Data, Size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&In), sizeof In);
  if (N < 0) Error = errno;
  return N;
}

std::ptrdiff_t ReceiveFrom(TSocket Socket, char* Data, size_t Size, TAddress& From, TError& Error) {
  sockaddr_in In = {};
  socklen_t Length = sizeof In;
  ssize_t N =
      ::recvfrom(Socket, Data, Size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&In), &Length);
  // From is written only when a datagram arrived.
  if (N < 0)
    Error = errno;
  else
    From = FromSockaddr(In);
  return N;
}

bool PeerHasClosed(TSocket Socket) {
  char Byte;
  ssize_t N;
  do {
    N = ::recv(Socket, &Byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (N < 0 && errno == EINTR);
  // A peeked byte (N of 1) or EAGAIN means the connection is alive; 0 is the peer's orderly end,
  // and any other error is a broken connection. The peeked byte stays queued for the next Receive.
  return N == 0 || (N < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

void ShutdownBoth(TSocket Socket) {
  ::shutdown(Socket, SHUT_RDWR);
}

bool Poll(TPollItem* Items, size_t Count, TWakeHandle Wake, bool& Woken, int TimeoutMs,
          TError& Error) {
  // The common waits hold one socket and the wake: no allocation for them.
  pollfd Small[4];
  std::vector<pollfd> Large;
  // The wake, when present, takes the slot after the items, at index Count. For example, three
  // sockets and a wake fit the four stack slots, while four sockets and a wake need the vector.
  const size_t Total = Count + (Wake != kNoWake ? 1 : 0);
  pollfd* Fds = Small;
  if (Total > 4) {
    Large.resize(Total);
    Fds = Large.data();
  }
  for (size_t I = 0; I < Count; ++I)
    Fds[I] = {Items[I].Socket, static_cast<short>(Events(Items[I].Want)), 0};
  if (Wake != kNoWake) Fds[Count] = {Wake, POLLIN, 0};
  Woken = false;
  Error = 0;
  // EINTR is not retried here; it comes back in Error as Interrupted.
  int Rc = ::poll(Fds, Total, TimeoutMs < 0 ? -1 : TimeoutMs);
  if (Rc < 0) {
    Error = errno;
    return false;
  }
  // An Rc of 0 is a timeout: Got is still written (all zero), and the call returns false with
  // Error 0.
  for (size_t I = 0; I < Count; ++I) Items[I].Got = Found(Fds[I].revents);
  if (Wake != kNoWake) Woken = Fds[Count].revents != 0;
  return Rc > 0;
}

}  // namespace KivTrans2::Platform
