// A TCP client that talks in lines.
#include "KivTrans2/host/tcp_client.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "KivTrans2/host/net_errors.h"
#include "KivTrans2/host/net_settings.h"
#include "KivTrans2/host/net_socket.h"
#include "KivTrans2/host/sysutils.h"
#include "KivTrans2/host/thread_annotations.h"

namespace KivTrans2 {

namespace {

// Connects Fd (non-blocking) to Address, waiting until DeadlineMs
// (TickCountMs); returns errno, 0 on success, ETIMEDOUT when the time ran out.
int ConnectFd(int Fd, const sockaddr_in& Address, int64_t DeadlineMs) {
  if (::connect(Fd, reinterpret_cast<const sockaddr*>(&Address), sizeof Address) == 0) return 0;
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  for (;;) {
    const int64_t Left = DeadlineMs - TickCountMs();
    if (Left <= 0) return ETIMEDOUT;
    pollfd P = {Fd, POLLOUT, 0};
    int Rc = ::poll(&P, 1, static_cast<int>(Left));
    if (Rc > 0) break;
    if (Rc < 0 && errno != EINTR) return errno;
  }
  int Error = 0;
  socklen_t Length = sizeof Error;
  if (::getsockopt(Fd, SOL_SOCKET, SO_ERROR, &Error, &Length) != 0) return errno;
  return Error;
}

}  // namespace

TTcpClient::TTcpClient() = default;

TTcpClient::~TTcpClient() {
  std::shared_ptr<Net::TStreamSocket> S;
  {
    TLockGuard Lock(FLock);
    S.swap(FSocket);
  }
  if (S) {
    S->FlushQuietly();
    S->Shutdown();
  }
}

void TTcpClient::SetHost(const std::string& Value) {
  TLockGuard Lock(FLock);
  FHost = Value;
}

std::string TTcpClient::Host() const {
  TLockGuard Lock(FLock);
  return FHost;
}

void TTcpClient::SetPort(int Value) {
  TLockGuard Lock(FLock);
  FPort = Value;
}

int TTcpClient::Port() const {
  TLockGuard Lock(FLock);
  return FPort;
}

std::shared_ptr<Net::TStreamSocket> TTcpClient::Socket() const {
  TLockGuard Lock(FLock);
  if (!FSocket) throw ENotConnected("Not connected");
  return FSocket;
}

void TTcpClient::Connect() {
  std::string Host;
  int Port;
  std::shared_ptr<Net::TStreamSocket> Old;
  {
    TLockGuard Lock(FLock);
    Host = FHost;
    Port = FPort;
    Old = FSocket;
  }
  if (Old) {
    if (!Old->IsShutdown() && !Old->ProbePeerClosed())
      throw ETcpAlreadyConnected("Already connected to " + Host + ":" + std::to_string(Port));
    // Closed by the peer or broken: release it without a notification.
    Old->Shutdown();
    TLockGuard Lock(FLock);
    if (FSocket == Old) FSocket.reset();
  }
  if (Port < 1 || Port > 65535)
    throw ESocketError("Could not connect to " + Host + ":" + std::to_string(Port) +
                       ": no valid port");
  std::vector<sockaddr_in> Addresses = Net::Resolve(Host, Port, SOCK_STREAM);
  int LastError = 0;
  std::shared_ptr<Net::TStreamSocket> S;
  // One time limit for the whole connect, however many addresses it tries.
  const int64_t Deadline = TickCountMs() + ConnectTimeout();
  for (const sockaddr_in& Address : Addresses) {
    int Fd = Net::OpenSocket(SOCK_STREAM | SOCK_NONBLOCK);
    LastError = ConnectFd(Fd, Address, Deadline);
    if (LastError == 0) {
      S = std::make_shared<Net::TStreamSocket>(Fd, Net::TStreamSocket::TSending::Blocking);
      break;
    }
    Net::CloseSocket(Fd);
    if (LastError == ETIMEDOUT) break;
  }
  if (!S)
    Net::ThrowSocketError("Could not connect to " + Host + ":" + std::to_string(Port), LastError);
  {
    TLockGuard Lock(FLock);
    FSocket = S;
  }
  FReadLnTimedOut = false;
  if (OnConnected) OnConnected(this);
}

void TTcpClient::Disconnect() {
  std::shared_ptr<Net::TStreamSocket> S;
  {
    TLockGuard Lock(FLock);
    S.swap(FSocket);
  }
  if (!S) return;
  S->FlushQuietly();
  S->Shutdown();  // wakes a reader blocked on it; the last holder closes it
  S.reset();
  if (OnDisconnected) OnDisconnected(this);
}

bool TTcpClient::Connected() {
  std::shared_ptr<Net::TStreamSocket> S;
  {
    TLockGuard Lock(FLock);
    S = FSocket;
  }
  return S && !S->IsShutdown() && !S->ProbePeerClosed();
}

void TTcpClient::CheckForDisconnect() {
  if (!Connected()) throw ENotConnected("Not connected");
}

void TTcpClient::WriteLine(const std::string& Line) {
  Socket()->WriteLine(Line);
}

void TTcpClient::Flush() {
  Socket()->Flush();
}

std::string TTcpClient::ReadLn(int TimeoutMs) {
  FReadLnTimedOut = false;
  std::shared_ptr<Net::TStreamSocket> S = Socket();
  S->Flush();
  std::string Line;
  bool Got = S->ReadLine(Line, TimeoutMs);
  FReadLnTimedOut = !Got;
  return Line;
}

}  // namespace KivTrans2
