// Helpers shared by the network tests: a record of what handlers saw, and bare
// sockets for byte streams the components never produce. Everything stays on
// 127.0.0.1.
#pragma once

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
// windows.h's macros over names of the library's API.
#undef SetPort
#undef DeleteFile
#undef FindResource
#undef RegisterClass
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KivTrans2/host/thread.h"

namespace KivTrans2::Testing {

constexpr int kWaitMs = 10000;  // generous limit for every wait on a condition

// Lines or events recorded by handlers on any thread.
class TLog {
 public:
  void Add(const std::string& Item) {
    std::lock_guard<std::mutex> Lock(FLock);
    FItems.push_back(Item);
  }
  std::vector<std::string> Items() const {
    std::lock_guard<std::mutex> Lock(FLock);
    return FItems;
  }
  size_t Size() const {
    std::lock_guard<std::mutex> Lock(FLock);
    return FItems.size();
  }
  // Pumps the main thread until N items are recorded.
  bool WaitSize(size_t N) const {
    return ProcessMessagesUntil([&] { return Size() >= N; }, kWaitMs);
  }

 private:
  mutable std::mutex FLock;
  std::vector<std::string> FItems;
};

// The few socket calls that differ between Winsock and POSIX.
#if defined(_WIN32)
inline int NewStreamSocket() {
  static const bool Started = [] {
    WSADATA Data;
    return ::WSAStartup(MAKEWORD(2, 2), &Data) == 0;
  }();
  (void)Started;
  return static_cast<int>(::socket(AF_INET, SOCK_STREAM, 0));
}
inline void CloseFd(int Fd) {
  ::closesocket(static_cast<SOCKET>(Fd));
}
inline int AcceptFd(int Fd) {
  return static_cast<int>(::accept(static_cast<SOCKET>(Fd), nullptr, nullptr));
}
inline int PollReadable(int Fd, int TimeoutMs) {
  WSAPOLLFD P = {static_cast<SOCKET>(Fd), POLLRDNORM, 0};
  return ::WSAPoll(&P, 1, TimeoutMs);
}
constexpr int kNoSignal = 0;
using TSockLen = int;
#else
inline int NewStreamSocket() {
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}
inline void CloseFd(int Fd) {
  ::close(Fd);
}
inline int AcceptFd(int Fd) {
  return ::accept4(Fd, nullptr, nullptr, SOCK_CLOEXEC);
}
inline int PollReadable(int Fd, int TimeoutMs) {
  pollfd P = {Fd, POLLIN, 0};
  return ::poll(&P, 1, TimeoutMs);
}
constexpr int kNoSignal = MSG_NOSIGNAL;
using TSockLen = socklen_t;
#endif

inline sockaddr_in Loopback(int Port) {
  sockaddr_in A = {};
  A.sin_family = AF_INET;
  A.sin_port = htons(static_cast<uint16_t>(Port));
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return A;
}

// A bare TCP socket.
class TRawSocket {
 public:
  explicit TRawSocket(int Fd) : FFd(Fd) {}
  ~TRawSocket() { CloseFd(FFd); }
  TRawSocket(const TRawSocket&) = delete;
  TRawSocket& operator=(const TRawSocket&) = delete;

  static std::unique_ptr<TRawSocket> ConnectTo(int Port) {
    int Fd = NewStreamSocket();
    sockaddr_in A = Loopback(Port);
    if (::connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) {
      CloseFd(Fd);
      return nullptr;
    }
    return std::make_unique<TRawSocket>(Fd);
  }

  bool Send(const std::string& Bytes) {
    return ::send(FFd, Bytes.data(), static_cast<int>(Bytes.size()), kNoSignal) ==
           static_cast<int>(Bytes.size());
  }
  // Reads and drops Count bytes; false when the peer ends the stream or
  // TimeoutMs passes without a byte first.
  bool Skip(size_t Count, int TimeoutMs) {
    char Buffer[64 * 1024];
    while (Count > 0) {
      if (PollReadable(FFd, TimeoutMs) <= 0) return false;
      const int N = static_cast<int>(
          ::recv(FFd, Buffer, static_cast<int>(std::min(Count, sizeof Buffer)), 0));
      if (N <= 0) return false;
      Count -= static_cast<size_t>(N);
    }
    return true;
  }
  // Reads and drops data until the peer ends the stream; false when TimeoutMs
  // passes first.
  bool WaitForEnd(int TimeoutMs) {
    char Buffer[4096];
    for (;;) {
      if (PollReadable(FFd, TimeoutMs) <= 0) return false;
      int N = static_cast<int>(::recv(FFd, Buffer, sizeof Buffer, 0));
      if (N <= 0) return true;
    }
  }

 private:
  int FFd;
};

// A bare TCP listener on 127.0.0.1 and a port the system picks.
class TRawListener {
 public:
  TRawListener() {
    FFd = NewStreamSocket();
    sockaddr_in A = Loopback(0);
    ::bind(FFd, reinterpret_cast<sockaddr*>(&A), sizeof A);
    ::listen(FFd, 8);
    TSockLen L = sizeof A;
    ::getsockname(FFd, reinterpret_cast<sockaddr*>(&A), &L);
    FPort = ntohs(A.sin_port);
  }
  ~TRawListener() { CloseFd(FFd); }
  int Port() const { return FPort; }
  std::unique_ptr<TRawSocket> Accept() {
    int Fd = AcceptFd(FFd);
    return Fd < 0 ? nullptr : std::make_unique<TRawSocket>(Fd);
  }
  // The accepted descriptor itself, for a socket object to take over.
  int AcceptDescriptor() { return AcceptFd(FFd); }
  int Descriptor() const { return FFd; }  // readable while a connection waits

 private:
  int FFd = -1;
  int FPort = 0;
};

// True once the main thread has a Synchronize call waiting for it.
inline bool WaitForQueuedSynchronize() {
#if defined(_WIN32)
  return ::WaitForSingleObject(MainThreadWakeFd(), kWaitMs) == WAIT_OBJECT_0;
#else
  pollfd P = {MainThreadWakeFd(), POLLIN, 0};
  return ::poll(&P, 1, kWaitMs) == 1;
#endif
}

}  // namespace KivTrans2::Testing
