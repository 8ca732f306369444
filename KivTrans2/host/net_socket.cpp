// The POSIX socket layer under the TCP and UDP components.
#include "KivTrans2/host/net_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "KivTrans2/host/net_errors.h"
#include "KivTrans2/host/net_settings.h"
#include "KivTrans2/host/thread_annotations.h"

namespace KivTrans2::Net {

namespace {

using TClock = std::chrono::steady_clock;

int MsLeft(TClock::time_point Deadline) {
  auto Left =
      std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TClock::now()).count();
  return Left <= 0 ? 0 : static_cast<int>(Left);
}

}  // namespace

void ThrowSocketError(const std::string& What, int Error) {
  throw ESocketError(What + ": " + std::strerror(Error));
}

int OpenSocket(int Type) {
  int Fd = ::socket(AF_INET, Type | SOCK_CLOEXEC, 0);
  if (Fd < 0) ThrowSocketError("Could not create a socket", errno);
  return Fd;
}

void CloseSocket(int Fd) {
  if (Fd >= 0) ::close(Fd);  // not retried on EINTR: the descriptor is gone either way
}

std::vector<sockaddr_in> Resolve(const std::string& Host, int Port, int SockType) {
  if (Port < 0 || Port > 65535)
    throw ESocketError("Port " + std::to_string(Port) + " is outside 0..65535");
  if (Host.empty()) throw ESocketError("No host given");
  addrinfo Hints = {};
  Hints.ai_family = AF_INET;
  Hints.ai_socktype = SockType;
  addrinfo* List = nullptr;
  int Rc = ::getaddrinfo(Host.c_str(), nullptr, &Hints, &List);
  if (Rc != 0) {
    std::string Reason = Rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(Rc);
    throw ESocketError("Could not resolve host '" + Host + "': " + Reason);
  }
  std::vector<sockaddr_in> Result;
  for (addrinfo* I = List; I != nullptr; I = I->ai_next) {
    if (I->ai_family != AF_INET || I->ai_addrlen < sizeof(sockaddr_in)) continue;
    sockaddr_in Address;
    std::memcpy(&Address, I->ai_addr, sizeof Address);
    Address.sin_port = htons(static_cast<uint16_t>(Port));
    Result.push_back(Address);
  }
  ::freeaddrinfo(List);
  if (Result.empty()) throw ESocketError("Host '" + Host + "' has no IPv4 address");
  return Result;
}

std::string AddressText(const sockaddr_in& Address) {
  char Text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &Address.sin_addr, Text, sizeof Text) == nullptr) return "";
  return Text;
}

int AddressPort(const sockaddr_in& Address) {
  return ntohs(Address.sin_port);
}

int LocalPort(int Fd) {
  sockaddr_in Address = {};
  socklen_t Length = sizeof Address;
  if (::getsockname(Fd, reinterpret_cast<sockaddr*>(&Address), &Length) != 0) return 0;
  return AddressPort(Address);
}

bool WaitReadable(int Fd, int TimeoutMs) {
  auto Deadline = TClock::now() + std::chrono::milliseconds(TimeoutMs < 0 ? 0 : TimeoutMs);
  for (;;) {
    pollfd P = {Fd, POLLIN, 0};
    int Rc = ::poll(&P, 1, TimeoutMs < 0 ? -1 : MsLeft(Deadline));
    if (Rc > 0) return true;
    if (Rc == 0) return false;
    if (errno != EINTR) ThrowSocketError("Could not wait for data", errno);
  }
}

std::vector<bool> WaitAnyReadable(const std::vector<int>& Fds) {
  std::vector<pollfd> Polls;
  for (int Fd : Fds) Polls.push_back({Fd, POLLIN, 0});
  for (;;) {
    int Rc = ::poll(Polls.data(), Polls.size(), -1);
    if (Rc > 0) break;
    if (Rc < 0 && errno != EINTR) ThrowSocketError("Could not wait for sockets", errno);
  }
  std::vector<bool> Ready;
  for (const pollfd& P : Polls) Ready.push_back(P.revents != 0);
  return Ready;
}

// --- TWakePipe ------------------------------------------------------------------

TWakePipe::TWakePipe() {
  int Fds[2];
  if (::pipe2(Fds, O_CLOEXEC | O_NONBLOCK) != 0) ThrowSocketError("Could not create a pipe", errno);
  FRead = Fds[0];
  FWrite = Fds[1];
}

TWakePipe::~TWakePipe() {
  ::close(FRead);
  ::close(FWrite);
}

void TWakePipe::Signal() {
  char Byte = 1;
  ssize_t N;
  do {
    N = ::write(FWrite, &Byte, 1);
  } while (N < 0 && errno == EINTR);
  // EAGAIN: the pipe is full, so it is readable already.
}

// --- TStreamSocket --------------------------------------------------------------

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             TClock::now().time_since_epoch())
      .count();
}

}  // namespace

void SetKeepAlive(int Fd) {
  int One = 1;
  int Idle = kKeepAliveIdleS;
  int Interval = kKeepAliveIntervalS;
  int Probes = kKeepAliveProbes;
  ::setsockopt(Fd, SOL_SOCKET, SO_KEEPALIVE, &One, sizeof One);
  ::setsockopt(Fd, IPPROTO_TCP, TCP_KEEPIDLE, &Idle, sizeof Idle);
  ::setsockopt(Fd, IPPROTO_TCP, TCP_KEEPINTVL, &Interval, sizeof Interval);
  ::setsockopt(Fd, IPPROTO_TCP, TCP_KEEPCNT, &Probes, sizeof Probes);
}

TStreamSocket::TStreamSocket(int Fd, TSending Sending) : FFd(Fd), FSending(Sending) {
  int One = 1;
  // Lines leave when the caller flushes; Nagle would only hold the last segment
  // of a message back until the peer's delayed ACK.
  ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
  SetKeepAlive(FFd);
  int Flags = ::fcntl(FFd, F_GETFL);
  if (Flags >= 0) ::fcntl(FFd, F_SETFL, Flags | O_NONBLOCK);
  if (FSending == TSending::Background) {
    FWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (FWakeFd < 0) {
      int Error = errno;
      CloseSocket(FFd);
      ThrowSocketError("Could not create a wake descriptor", Error);
    }
  }
}

TStreamSocket::~TStreamSocket() {
  CloseSocket(FFd);
  if (FWakeFd >= 0) ::close(FWakeFd);
}

void TStreamSocket::ThrowClosed(const std::string& What, int Error) {
  if (FSendTimedOut.load())
    throw ESendTimeout(What + ": the peer took no data for " + std::to_string(SendTimeout()) +
                       " ms; the connection was closed");
  if (FShutdown.load() || FClosing.load())
    throw EConnectionClosed(What + ": the connection was closed");
  if (Error == EPIPE || Error == ECONNRESET || Error == 0) {
    FPeerClosed = true;
    throw EConnectionClosed(What + ": the peer closed the connection");
  }
  ThrowSocketError(What, Error);
}

void TStreamSocket::Signal() {
  if (FWakeFd < 0) return;
  uint64_t One = 1;
  ssize_t N;
  do {
    N = ::write(FWakeFd, &One, sizeof One);
  } while (N < 0 && errno == EINTR);
}

void TStreamSocket::DrainWake() {
  uint64_t Count;
  ssize_t N;
  do {
    N = ::read(FWakeFd, &Count, sizeof Count);
  } while (N < 0 && errno == EINTR);
}

void TStreamSocket::DropOutputLocked() {
  std::string().swap(FOut);
  FOutStart = 0;
  FUnsent = 0;
  FReaderKnows = false;
}

void TStreamSocket::WriteLine(const std::string& Line) {
  TUniqueLock Lock(FWriteLock);
  if (FShutdown.load() || FClosing.load()) ThrowClosed("Could not write", 0);
  FOut.append(Line);
  FOut.append("\r\n");
  FUnsent = FOut.size() - FOutStart;
  if (FSending == TSending::Blocking) {
    if (FUnsent.load() >= kAutoFlushBytes) SendAllLocked(Lock);
    return;
  }
  // While the reading thread sends, a writer only adds; otherwise a message
  // leaves at Flush, or in pieces once kAutoFlushBytes are waiting.
  if (FReaderKnows || FUnsent.load() >= kAutoFlushBytes) {
    if (!FReaderKnows) SendNowLocked();
    AfterBackgroundSendLocked();
  }
}

void TStreamSocket::Flush() {
  TUniqueLock Lock(FWriteLock);
  if (FUnsent.load() == 0) return;
  if (FSending == TSending::Blocking) {
    if (FShutdown.load()) {
      DropOutputLocked();
      ThrowClosed("Could not send", 0);
    }
    SendAllLocked(Lock);
    return;
  }
  if (FShutdown.load()) {
    DropOutputLocked();
    ThrowClosed("Could not send", 0);
  }
  if (FClosing.load()) return;  // FinishOutput sends it
  if (!FReaderKnows) SendNowLocked();
  AfterBackgroundSendLocked();
}

void TStreamSocket::FlushQuietly() {
  if (!FWriteLock.try_lock()) return;
  TUniqueLock Lock(FWriteLock, std::adopt_lock);
  if (FShutdown.load()) return;
  try {
    SendNowLocked();
  } catch (const Exception&) {
    // Best effort only.
  }
}

size_t TStreamSocket::SendNowLocked() {
  size_t Total = 0;
  while (FOutStart < FOut.size()) {
    const size_t Size = std::min(FOut.size() - FOutStart, kSendChunkBytes);
    ssize_t N = ::send(FFd, FOut.data() + FOutStart, Size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (N > 0) {
      FOutStart += static_cast<size_t>(N);
      Total += static_cast<size_t>(N);
      continue;
    }
    int Error = N < 0 ? errno : 0;
    if (Error == EINTR) continue;
    if (Error == EAGAIN || Error == EWOULDBLOCK) break;
    // The connection is broken: nothing of the output can go any more.
    if (Error == EPIPE || Error == ECONNRESET) FPeerClosed = true;
    DropOutputLocked();
    const bool WasShut = FShutdown.load() || FClosing.load();
    Shutdown();
    if (WasShut) throw EConnectionClosed("Could not send: the connection was closed");
    if (FPeerClosed.load()) throw EConnectionClosed("Could not send: the peer closed the connection");
    ThrowSocketError("Could not send", Error);
  }
  // Progress is what restarts the send window: the output all gone, or a
  // fair amount of it; a peer that lets a few bytes through now and then
  // (the system compacting a full receive queue) does not count.
  FProgressBytes += Total;
  const bool Background = FSending == TSending::Background;
  const bool AllGone = Background && FOutStart == FOut.size();
  if (Total > 0 &&
      (AllGone || FProgressBytes >= (Background ? kAutoFlushBytes : kBlockingProgressBytes))) {
    FLastProgressMs = NowMs();
    FProgressBytes = 0;
    FWaitingSinceMs = 0;
  }
  if (FOutStart == FOut.size()) {
    FOut.clear();
    FOutStart = 0;
  } else if (FOutStart >= kAutoFlushBytes && FOutStart > FOut.size() / 2) {
    FOut.erase(0, FOutStart);
    FOutStart = 0;
  }
  FUnsent = FOut.size() - FOutStart;
  return Total;
}

void TStreamSocket::SendAllLocked(TUniqueLock&) {
  const int Limit = SendTimeout();
  for (;;) {
    if (FShutdown.load()) {
      DropOutputLocked();
      ThrowClosed("Could not send", 0);
    }
    SendNowLocked();
    if (FUnsent.load() == 0) return;
    // The window runs from the first wait since the peer last took a fair
    // amount, across the writes that follow each other: a trickle that lets
    // one write finish does not start it again. A wait long after the last
    // one starts afresh.
    const int64_t Now = NowMs();
    if (FWaitingSinceMs == 0 || Now - FLastWaitMs > Limit) {
      FWaitingSinceMs = Now;
      FProgressBytes = 0;
    }
    FLastWaitMs = Now;
    const int64_t Left = std::max(FWaitingSinceMs, FLastProgressMs) + Limit - Now;
    if (Left <= 0) {
      FSendTimedOut = true;
      DropOutputLocked();
      Shutdown();
      ThrowClosed("Could not send", 0);
    }
    pollfd P = {FFd, POLLOUT, 0};
    if (::poll(&P, 1, static_cast<int>(Left)) < 0 && errno != EINTR)
      ThrowSocketError("Could not wait to send", errno);
    FLastWaitMs = NowMs();
  }
}

void TStreamSocket::AfterBackgroundSendLocked() {
  const size_t Unsent = FUnsent.load();
  if (Unsent == 0) return;
  if (Unsent > MaxUnsentBytes()) {
    DropOutputLocked();
    Shutdown();
    throw EConnectionClosed("Could not send: more than " + std::to_string(MaxUnsentBytes()) +
                            " bytes were waiting; the connection was closed");
  }
  if (!FReaderKnows) {
    // The output begins to wait now: the reading thread takes it over.
    FReaderKnows = true;
    FLastProgressMs = NowMs();
    FProgressBytes = 0;
    Signal();
  }
}

bool TStreamSocket::WaitAndSend(bool WantInput, int64_t DeadlineMs, int SendLimitMs) {
  bool Pending;
  int64_t LastProgress;
  {
    TLockGuard Lock(FWriteLock);
    Pending = FUnsent.load() > 0 && !FShutdown.load();
    FReaderKnows = Pending;
    LastProgress = FLastProgressMs;
  }
  const int64_t Now = NowMs();
  int64_t Until = DeadlineMs;
  if (Pending) {
    const int64_t SendDeadline = LastProgress + SendLimitMs;
    Until = Until < 0 ? SendDeadline : std::min(Until, SendDeadline);
  }
  const int Timeout = Until < 0 ? -1 : static_cast<int>(std::max<int64_t>(Until - Now, 0));
  pollfd P[2] = {{FFd, static_cast<short>((WantInput ? POLLIN : 0) | (Pending ? POLLOUT : 0)), 0},
                 {FWakeFd, POLLIN, 0}};
  int Rc = ::poll(P, 2, Timeout);
  if (Rc < 0) {
    if (errno == EINTR) return false;
    ThrowSocketError("Could not wait for the connection", errno);
  }
  if (P[1].revents != 0) DrainWake();
  if (Pending) {
    TLockGuard Lock(FWriteLock);
    if ((P[0].revents & (POLLOUT | POLLERR | POLLHUP)) != 0 && !FShutdown.load() &&
        FUnsent.load() > 0)
      SendNowLocked();
    if (FUnsent.load() == 0) {
      FReaderKnows = false;
    } else if (!FShutdown.load() && NowMs() - FLastProgressMs >= SendLimitMs) {
      // The peer has taken nothing for the whole window: it is not reading.
      FSendTimedOut = true;
      DropOutputLocked();
      Shutdown();
      ThrowClosed("Could not send", 0);
    }
  }
  return WantInput && (P[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

void TStreamSocket::RequestClose() {
  if (FClosing.exchange(true)) return;
  Signal();
}

void TStreamSocket::Hurry() {
  FHurried = true;
  Signal();
}

void TStreamSocket::FinishOutput() {
  if (FSending != TSending::Background) return;
  try {
    for (;;) {
      {
        TLockGuard Lock(FWriteLock);
        if (FShutdown.load() || FUnsent.load() == 0) return;
      }
      const int Limit = FHurried.load() ? std::min(kHurriedSendMs, SendTimeout()) : SendTimeout();
      WaitAndSend(false, -1, Limit);
    }
  } catch (const Exception&) {
    // Timed out or broken: the rest is lost with the connection.
  }
}

bool TStreamSocket::ReadLine(std::string& Line, int TimeoutMs) {
  const int64_t Deadline = NowMs() + (TimeoutMs < 0 ? 0 : TimeoutMs);
  const size_t Max = MaxLineLength();
  char Chunk[64 * 1024];
  for (;;) {
    size_t Lf = FIn.find('\n', FStart + FScanned);
    if (Lf != std::string::npos) {
      size_t End = Lf;
      if (End > FStart && FIn[End - 1] == '\r') --End;
      if (End - FStart > Max) break;  // too long, below
      Line.assign(FIn, FStart, End - FStart);
      FStart = Lf + 1;
      FScanned = 0;
      if (FStart == FIn.size()) {
        FIn.clear();
        FStart = 0;
      } else if (FStart > FIn.size() / 2) {
        FIn.erase(0, FStart);
        FStart = 0;
      }
      return true;
    }
    FScanned = FIn.size() - FStart;
    if (FScanned > Max + 1) break;  // Max bytes and a CR may still be waiting for their LF
    if (FSendTimedOut.load()) ThrowClosed("Could not read", 0);
    if (FShutdown.load() || FClosing.load())
      throw EConnectionClosed("Could not read: the connection was closed");
    if (FPeerClosed.load())
      throw EConnectionClosed("Could not read: the peer closed the connection");
    if (FSending == TSending::Background) {
      if (!WaitAndSend(true, TimeoutMs < 0 ? -1 : Deadline, SendTimeout())) {
        if (TimeoutMs >= 0 && NowMs() >= Deadline) return false;
        continue;
      }
    } else if (!WaitReadable(FFd, TimeoutMs < 0 ? -1 : static_cast<int>(std::max<int64_t>(
                                                            Deadline - NowMs(), 0)))) {
      return false;
    }
    ssize_t N = ::recv(FFd, Chunk, sizeof Chunk, MSG_DONTWAIT);
    if (N > 0) {
      FIn.append(Chunk, static_cast<size_t>(N));
    } else if (N == 0) {
      FPeerClosed = true;  // the loop raises unless a whole line is buffered
    } else if (errno == ECONNRESET) {
      FPeerClosed = true;
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      ThrowClosed("Could not read", errno);
    }
  }
  // A peer must not make us buffer without end: drop what we have and close.
  FIn.clear();
  FStart = FScanned = 0;
  Shutdown();
  throw ELineTooLong("A received line is longer than " + std::to_string(Max) +
                     " bytes; the connection was closed");
}

void TStreamSocket::Shutdown() {
  if (FShutdown.exchange(true)) return;
  ::shutdown(FFd, SHUT_RDWR);
  Signal();
}

bool TStreamSocket::ProbePeerClosed() {
  if (FPeerClosed.load()) return true;
  char Byte;
  ssize_t N;
  do {
    N = ::recv(FFd, &Byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (N < 0 && errno == EINTR);
  if (N == 0 || (N < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) FPeerClosed = true;
  return FPeerClosed.load();
}

}  // namespace KivTrans2::Net
