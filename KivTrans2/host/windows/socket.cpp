// IPv4 sockets over Winsock, and waits on them with a wake beside them.
//
// A wait registers an event for its sockets (WSAEventSelect) and waits on it
// and the wake together; readiness itself is then read with WSAPoll. Waits
// are sliced, so that a readiness the event missed (two threads waiting on
// one socket, a refused connect that WSAPoll does not report) is seen within
// a slice. ShutdownBoth wakes every wait on its socket itself: under Wine a
// local shutdown does not end a wait on the same socket.
#include "KivTrans2/host/windows/windows_api.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "KivTrans2/host/platform.h"
#include "KivTrans2/host/windows/thread_slot.h"
#include "KivTrans2/host/windows/winsock_start.h"

namespace KivTrans2::Platform {

namespace {

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

// A wait ends at least this often to look again.
constexpr int kSliceMs = 200;

sockaddr_in ToSockaddr(const TAddress& Address) {
  sockaddr_in In = {};
  In.sin_family = AF_INET;
  In.sin_port = htons(static_cast<u_short>(Address.Port));
  In.sin_addr.s_addr = htonl(Address.IP);
  return In;
}

TAddress FromSockaddr(const sockaddr_in& In) {
  return {ntohl(In.sin_addr.s_addr), ntohs(In.sin_port)};
}

TError LastError() {
  return static_cast<TError>(::WSAGetLastError());
}

// The sockets shut down here (until closed), and the events of the waits on
// each socket, so that ShutdownBoth can end them.
struct TWaits {
  std::mutex Lock;
  std::unordered_set<TSocket> Shut;
  std::unordered_multimap<TSocket, HANDLE> Waiting;
};

TWaits& Waits() {
  static TWaits* Instance = new TWaits;  // used by threads until the process ends
  return *Instance;
}

// This thread's event for its waits, closed when the thread ends; nullptr
// with GetLastError when none could be made.
HANDLE ThreadEvent() {
  // The slot's callback is CloseHandle itself, not a function of this
  // library: a thread that waited here may end after the library's DLL has
  // been unloaded. Both are WINAPI functions of one pointer-sized argument;
  // what CloseHandle returns is not read.
  static const TThreadSlot Slot(
      reinterpret_cast<TThreadSlot::TRelease>(reinterpret_cast<void*>(&::CloseHandle)));
  HANDLE Event = Slot.Get();
  if (Event != nullptr) return Event;
  Event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (Event != nullptr && !Slot.Set(Event)) {
    const DWORD Error = ::GetLastError();
    ::CloseHandle(Event);
    ::SetLastError(Error);
    Event = nullptr;
  }
  return Event;
}

long NetworkEvents(unsigned Want) {
  long Events = FD_CLOSE;
  if (Want & kReadable) Events |= FD_READ | FD_ACCEPT;
  if (Want & kWritable) Events |= FD_WRITE | FD_CONNECT;
  return Events;
}

// What each item is ready for now, without waiting. The count of ready
// items, or -1 and Error.
int ReadyNow(TPollItem* Items, size_t Count, TError& Error) {
  WSAPOLLFD Small[4];
  std::vector<WSAPOLLFD> Large;
  WSAPOLLFD* Fds = Small;
  if (Count > 4) {
    Large.resize(Count);
    Fds = Large.data();
  }
  ULONG Valid = 0;
  std::vector<size_t> Index;
  Index.reserve(Count);
  for (size_t I = 0; I < Count; ++I) {
    Items[I].Got = 0;
    if (Items[I].Socket == kNoSocket) continue;
    Fds[Valid].fd = static_cast<SOCKET>(Items[I].Socket);
    Fds[Valid].events = static_cast<SHORT>(((Items[I].Want & kReadable) ? POLLRDNORM : 0) |
                                           ((Items[I].Want & kWritable) ? POLLWRNORM : 0));
    Fds[Valid].revents = 0;
    Index.push_back(I);
    ++Valid;
  }
  int Ready = 0;
  if (Valid > 0) {
    if (::WSAPoll(Fds, Valid, 0) == SOCKET_ERROR) {
      Error = LastError();
      return -1;
    }
    for (ULONG V = 0; V < Valid; ++V) {
      TPollItem& Item = Items[Index[V]];
      const SHORT R = Fds[V].revents;
      Item.Got = ((R & (POLLRDNORM | POLLRDBAND)) ? kReadable : 0u) |
                 ((R & POLLWRNORM) ? kWritable : 0u) |
                 ((R & (POLLERR | POLLHUP | POLLNVAL)) ? kBroken : 0u);
      // A connect that failed: WSAPoll on some systems never reports it.
      if (Item.Got == 0 && (Item.Want & kWritable)) {
        int SoError = 0;
        int Length = sizeof SoError;
        if (::getsockopt(Fds[V].fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&SoError),
                         &Length) == 0 &&
            SoError != 0)
          Item.Got = kBroken;
      }
    }
  }
  {
    TWaits& W = Waits();
    std::lock_guard<std::mutex> Guard(W.Lock);
    for (size_t I = 0; I < Count; ++I)
      if (Items[I].Socket != kNoSocket && W.Shut.count(Items[I].Socket))
        Items[I].Got |= kBroken | (Items[I].Want & kReadable);
  }
  for (size_t I = 0; I < Count; ++I)
    if (Items[I].Got != 0) ++Ready;
  return Ready;
}

}  // namespace

TError EnsureWinsock() {
  static const TError Started = [] {
    WSADATA Data;
    return static_cast<TError>(::WSAStartup(MAKEWORD(2, 2), &Data));
  }();
  return Started;
}

TSocket OpenSocket(TSocketKind Kind, bool NonBlocking, TError& Error) {
  if (TError Start = EnsureWinsock()) {
    Error = Start;
    return kNoSocket;
  }
  SOCKET S = ::WSASocketW(AF_INET, Kind == TSocketKind::Stream ? SOCK_STREAM : SOCK_DGRAM,
                          Kind == TSocketKind::Stream ? IPPROTO_TCP : IPPROTO_UDP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (S == INVALID_SOCKET) {
    Error = LastError();
    return kNoSocket;
  }
  if (Kind == TSocketKind::Datagram) {
    // A datagram that no one received must not fail the next receive with a
    // reset; it is reported as a refusal where it shows at all.
    BOOL Off = FALSE;
    DWORD Bytes = 0;
    ::WSAIoctl(S, SIO_UDP_CONNRESET, &Off, sizeof Off, nullptr, 0, &Bytes, nullptr, nullptr);
  }
  if (NonBlocking) SetNonBlocking(static_cast<TSocket>(S));
  return static_cast<TSocket>(S);
}

void CloseSocket(TSocket Socket) {
  if (Socket == kNoSocket) return;
  {
    TWaits& W = Waits();
    std::lock_guard<std::mutex> Guard(W.Lock);
    W.Shut.erase(Socket);
  }
  ::closesocket(static_cast<SOCKET>(Socket));
}

void SetNonBlocking(TSocket Socket) {
  u_long On = 1;
  ::ioctlsocket(static_cast<SOCKET>(Socket), FIONBIO, &On);
}

void SetReuseAddress(TSocket Socket) {
  // Nothing: a listener binds over connections in TIME_WAIT here anyway, and
  // SO_REUSEADDR would let a second listener take the same port.
}

TError SetBroadcast(TSocket Socket, bool Value) {
  BOOL Flag = Value ? TRUE : FALSE;
  return ::setsockopt(static_cast<SOCKET>(Socket), SOL_SOCKET, SO_BROADCAST,
                      reinterpret_cast<const char*>(&Flag), sizeof Flag) == 0
             ? 0
             : LastError();
}

void SetNoDelay(TSocket Socket) {
  BOOL One = TRUE;
  ::setsockopt(static_cast<SOCKET>(Socket), IPPROTO_TCP, TCP_NODELAY,
               reinterpret_cast<const char*>(&One), sizeof One);
}

void SetKeepAlive(TSocket Socket, int IdleS, int IntervalS, int Probes) {
  const SOCKET S = static_cast<SOCKET>(Socket);
  tcp_keepalive Alive = {};
  Alive.onoff = 1;
  Alive.keepalivetime = static_cast<ULONG>(IdleS) * 1000;
  Alive.keepaliveinterval = static_cast<ULONG>(IntervalS) * 1000;
  DWORD Bytes = 0;
  ::WSAIoctl(S, SIO_KEEPALIVE_VALS, &Alive, sizeof Alive, nullptr, 0, &Bytes, nullptr, nullptr);
#ifdef TCP_KEEPCNT
  ::setsockopt(S, IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<const char*>(&Probes), sizeof Probes);
#endif
}

int GrowReceiveBuffer(TSocket Socket, int Bytes) {
  const SOCKET S = static_cast<SOCKET>(Socket);
  ::setsockopt(S, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&Bytes), sizeof Bytes);
  int Got = 0;
  int Length = sizeof Got;
  ::getsockopt(S, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&Got), &Length);
  return Got;
}

TError Bind(TSocket Socket, const TAddress& Address) {
  const sockaddr_in In = ToSockaddr(Address);
  return ::bind(static_cast<SOCKET>(Socket), reinterpret_cast<const sockaddr*>(&In), sizeof In) == 0
             ? 0
             : LastError();
}

TError Listen(TSocket Socket) {
  return ::listen(static_cast<SOCKET>(Socket), SOMAXCONN) == 0 ? 0 : LastError();
}

TSocket Accept(TSocket Listener, TAddress& Peer, TError& Error) {
  sockaddr_in In = {};
  int Length = sizeof In;
  SOCKET S = ::accept(static_cast<SOCKET>(Listener), reinterpret_cast<sockaddr*>(&In), &Length);
  if (S == INVALID_SOCKET) {
    Error = LastError();
    return kNoSocket;
  }
  Peer = FromSockaddr(In);
  // An accepted socket takes the listener's mode and event registration:
  // it starts without the registration, non-blocking as the library's
  // sockets are.
  ::WSAEventSelect(S, nullptr, 0);
  SetNonBlocking(static_cast<TSocket>(S));
  ::SetHandleInformation(reinterpret_cast<HANDLE>(S), HANDLE_FLAG_INHERIT, 0);
  return static_cast<TSocket>(S);
}

TError StartConnect(TSocket Socket, const TAddress& Address) {
  const sockaddr_in In = ToSockaddr(Address);
  if (::connect(static_cast<SOCKET>(Socket), reinterpret_cast<const sockaddr*>(&In), sizeof In) ==
      0)
    return 0;
  const TError Error = LastError();
  // A non-blocking connect goes on in the background.
  return Error == WSAEWOULDBLOCK ? WSAEINPROGRESS : Error;
}

TError ConnectResult(TSocket Socket) {
  int Error = 0;
  int Length = sizeof Error;
  if (::getsockopt(static_cast<SOCKET>(Socket), SOL_SOCKET, SO_ERROR,
                   reinterpret_cast<char*>(&Error), &Length) != 0)
    return LastError();
  return Error;
}

bool LocalAddress(TSocket Socket, TAddress& Address) {
  sockaddr_in In = {};
  int Length = sizeof In;
  if (::getsockname(static_cast<SOCKET>(Socket), reinterpret_cast<sockaddr*>(&In), &Length) != 0)
    return false;
  Address = FromSockaddr(In);
  return true;
}

std::ptrdiff_t Send(TSocket Socket, const char* Data, size_t Size, TError& Error) {
  const int Chunk = static_cast<int>(std::min<size_t>(Size, 1 << 30));
  int N = ::send(static_cast<SOCKET>(Socket), Data, Chunk, 0);
  if (N == SOCKET_ERROR) {
    Error = LastError();
    return -1;
  }
  return N;
}

std::ptrdiff_t Receive(TSocket Socket, char* Data, size_t Size, TError& Error) {
  const int Chunk = static_cast<int>(std::min<size_t>(Size, 1 << 30));
  int N = ::recv(static_cast<SOCKET>(Socket), Data, Chunk, 0);
  if (N == SOCKET_ERROR) {
    Error = LastError();
    return -1;
  }
  return N;
}

std::ptrdiff_t SendTo(TSocket Socket, const char* Data, size_t Size, const TAddress& To,
                      TError& Error) {
  const sockaddr_in In = ToSockaddr(To);
  int N = ::sendto(static_cast<SOCKET>(Socket), Data, static_cast<int>(Size), 0,
                   reinterpret_cast<const sockaddr*>(&In), sizeof In);
  if (N == SOCKET_ERROR) {
    Error = LastError();
    return -1;
  }
  return N;
}

std::ptrdiff_t ReceiveFrom(TSocket Socket, char* Data, size_t Size, TAddress& From, TError& Error) {
  // Never waits, whatever the socket's mode.
  WSAPOLLFD Fd = {static_cast<SOCKET>(Socket), POLLRDNORM, 0};
  if (::WSAPoll(&Fd, 1, 0) == 0) {
    Error = WSAEWOULDBLOCK;
    return -1;
  }
  sockaddr_in In = {};
  int Length = sizeof In;
  int N = ::recvfrom(static_cast<SOCKET>(Socket), Data, static_cast<int>(Size), 0,
                     reinterpret_cast<sockaddr*>(&In), &Length);
  if (N == SOCKET_ERROR) {
    Error = LastError();
    // A datagram longer than the buffer arrives cut, as elsewhere.
    if (Error == WSAEMSGSIZE) {
      From = FromSockaddr(In);
      return static_cast<std::ptrdiff_t>(Size);
    }
    if (Error == WSAECONNRESET) Error = WSAECONNREFUSED;
    return -1;
  }
  From = FromSockaddr(In);
  return N;
}

bool PeerHasClosed(TSocket Socket) {
  {
    TWaits& W = Waits();
    std::lock_guard<std::mutex> Guard(W.Lock);
    if (W.Shut.count(Socket)) return true;
  }
  WSAPOLLFD Fd = {static_cast<SOCKET>(Socket), POLLRDNORM, 0};
  int Rc = ::WSAPoll(&Fd, 1, 0);
  if (Rc == SOCKET_ERROR) return true;
  if (Rc == 0) return false;
  if (Fd.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
  char Byte;
  int N = ::recv(static_cast<SOCKET>(Socket), &Byte, 1, MSG_PEEK);
  return N == 0 || (N == SOCKET_ERROR && ::WSAGetLastError() != WSAEWOULDBLOCK);
}

void ShutdownBoth(TSocket Socket) {
  ::shutdown(static_cast<SOCKET>(Socket), SD_BOTH);
  TWaits& W = Waits();
  std::lock_guard<std::mutex> Guard(W.Lock);
  W.Shut.insert(Socket);
  auto Range = W.Waiting.equal_range(Socket);
  for (auto I = Range.first; I != Range.second; ++I) ::SetEvent(I->second);
}

bool Poll(TPollItem* Items, size_t Count, TWakeHandle Wake, bool& Woken, int TimeoutMs,
          TError& Error) {
  Woken = false;
  Error = 0;
  using TClock = std::chrono::steady_clock;
  const TClock::time_point Deadline = TClock::now() + std::chrono::milliseconds(TimeoutMs);
  HANDLE Event = Count > 0 ? ThreadEvent() : nullptr;
  if (Count > 0 && Event == nullptr) {
    Error = static_cast<TError>(::GetLastError());
    return false;
  }
  for (;;) {
    const int Ready = ReadyNow(Items, Count, Error);
    if (Ready < 0) return false;
    if (Wake != kNoWake && ::WaitForSingleObject(Wake, 0) == WAIT_OBJECT_0) Woken = true;
    if (Ready > 0 || Woken) return true;
    int Slice = kSliceMs;
    if (TimeoutMs >= 0) {
      const auto Left =
          std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TClock::now()).count();
      if (Left <= 0) return false;
      Slice = static_cast<int>(std::min<int64_t>(Left, kSliceMs));
    }
    HANDLE Handles[2];
    DWORD HandleCount = 0;
    if (Wake != kNoWake) Handles[HandleCount++] = Wake;
    if (Count > 0) {
      ::ResetEvent(Event);
      Handles[HandleCount++] = Event;
      TWaits& W = Waits();
      std::lock_guard<std::mutex> Guard(W.Lock);
      for (size_t I = 0; I < Count; ++I) {
        if (Items[I].Socket == kNoSocket) continue;
        W.Waiting.emplace(Items[I].Socket, Event);
        ::WSAEventSelect(static_cast<SOCKET>(Items[I].Socket), Event, NetworkEvents(Items[I].Want));
      }
    }
    if (HandleCount > 0)
      ::WaitForMultipleObjects(HandleCount, Handles, FALSE, static_cast<DWORD>(Slice));
    else
      ::Sleep(static_cast<DWORD>(Slice));
    if (Count > 0) {
      TWaits& W = Waits();
      std::lock_guard<std::mutex> Guard(W.Lock);
      for (size_t I = 0; I < Count; ++I) {
        if (Items[I].Socket == kNoSocket) continue;
        ::WSAEventSelect(static_cast<SOCKET>(Items[I].Socket), nullptr, 0);
        auto Range = W.Waiting.equal_range(Items[I].Socket);
        for (auto J = Range.first; J != Range.second; ++J)
          if (J->second == Event) {
            W.Waiting.erase(J);
            break;
          }
      }
    }
  }
}

}  // namespace KivTrans2::Platform
