// A TCP client that talks in lines.
#include "KivTrans2/host/tcp_client.h"

#include <utility>

#include "KivTrans2/host/net_errors.h"
#include "KivTrans2/host/net_settings.h"
#include "KivTrans2/host/net_socket.h"
#include "KivTrans2/host/sysutils.h"
#include "KivTrans2/host/thread_annotations.h"

namespace KivTrans2 {

namespace {

// Connects Socket (non-blocking) to Address, waiting until DeadlineMs
// (TickCountMs); returns the system's error, 0 on success, a TimedOut one
// when the time ran out.
Platform::TError ConnectSocket(Net::TSocket Socket, const Net::TAddress& Address,
                               int64_t DeadlineMs) {
  Platform::TError Error = Platform::StartConnect(Socket, Address);
  if (Error == 0) return 0;
  const Platform::TErrorKind Kind = Platform::KindOf(Error);
  if (Kind != Platform::TErrorKind::InProgress && Kind != Platform::TErrorKind::Interrupted)
    return Error;
  for (;;) {
    const int64_t Left = DeadlineMs - TickCountMs();
    if (Left <= 0) return Platform::TimedOutError();
    Platform::TPollItem Item{Socket, Platform::kWritable};
    bool Woken;
    Error = 0;
    if (Platform::Poll(&Item, 1, Platform::kNoWake, Woken, static_cast<int>(Left), Error)) break;
    if (Error != 0 && Platform::KindOf(Error) != Platform::TErrorKind::Interrupted) return Error;
  }
  return Platform::ConnectResult(Socket);
}

}  // namespace

TTcpClient::TTcpClient() = default;

TTcpClient::~TTcpClient() {
  std::shared_ptr<Net::TStreamSocket> S;
  {
    TLockGuard Lock(FLock);
    S = FSocket;
    SetSocketLocked(nullptr);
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
    if (FSocket == Old) SetSocketLocked(nullptr);
  }
  if (Port < 1 || Port > 65535)
    throw ESocketError("Could not connect to " + Host + ":" + std::to_string(Port) +
                       ": no valid port");
  std::vector<Net::TAddress> Addresses = Net::Resolve(Host, Port, Platform::TSocketKind::Stream);
  Platform::TError LastError = 0;
  std::shared_ptr<Net::TStreamSocket> S;
  // One time limit for the whole connect, however many addresses it tries.
  const int64_t Deadline = TickCountMs() + ConnectTimeout();
  for (const Net::TAddress& Address : Addresses) {
    Net::TSocket Socket = Net::OpenSocket(Platform::TSocketKind::Stream, /*NonBlocking=*/true);
    LastError = ConnectSocket(Socket, Address, Deadline);
    if (LastError == 0) {
      S = std::make_shared<Net::TStreamSocket>(Socket, Net::TStreamSocket::TSending::Blocking,
                                               Net::TStreamSocket::TReady::NonBlocking);
      break;
    }
    Net::CloseSocket(Socket);
    if (Platform::KindOf(LastError) == Platform::TErrorKind::TimedOut) break;
  }
  if (!S)
    Net::ThrowSocketError("Could not connect to " + Host + ":" + std::to_string(Port), LastError);
  {
    TLockGuard Lock(FLock);
    SetSocketLocked(S);
  }
  FReadLnTimedOut = false;
  if (OnConnected) OnConnected(this);
}

std::shared_ptr<Net::TStreamSocket> TTcpClient::Detach() {
  TLockGuard Lock(FLock);
  std::shared_ptr<Net::TStreamSocket> S = FSocket;
  SetSocketLocked(nullptr);
  return S;
}

void TTcpClient::SetSocketLocked(std::shared_ptr<Net::TStreamSocket> S) {
  FOpen.store(S.get());
  FSocket = std::move(S);
}

void TTcpClient::Disconnect() {
  std::shared_ptr<Net::TStreamSocket> S = Detach();
  if (!S) return;
  CloseDetached(S);
  if (OnDisconnected) OnDisconnected(this);
}

std::shared_ptr<Net::TStreamSocket> TTcpClient::DisconnectLater() {
  std::shared_ptr<Net::TStreamSocket> S = Detach();
  if (S && OnDisconnected) OnDisconnected(this);
  return S;
}

void TTcpClient::CloseDetached(std::shared_ptr<Net::TStreamSocket>& Socket) {
  if (!Socket) return;
  Socket->FlushQuietly();
  Socket->Shutdown();  // wakes a reader blocked on it; the last holder closes it
  Socket.reset();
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
  std::shared_ptr<Net::TStreamSocket> S;
  {
    TLockGuard Lock(FLock);
    S = FSocket;
  }
  if (!S || S->IsShutdown() || S->PeerClosedSoFar()) throw ENotConnected("Not connected");
}

void TTcpClient::WriteLine(const std::string& Line) {
  Socket()->WriteLine(Line);
}

void TTcpClient::Flush() {
  Socket()->Flush();
}

std::string TTcpClient::ReadLn(int TimeoutMs) {
  std::shared_ptr<Net::TStreamSocket> S = ReadingSocket();
  return ReadLnFrom(*S, TimeoutMs);
}

std::shared_ptr<Net::TStreamSocket> TTcpClient::ReadingSocket() {
  std::shared_ptr<Net::TStreamSocket> S = Socket();
  S->Flush();
  return S;
}

std::string TTcpClient::ReadLnFrom(Net::TStreamSocket& S, int TimeoutMs) {
  // The lock and a copy of the socket's shared pointer on every line would take
  // their cache lines from the thread that writes; this reads one that
  // changes only at connect and disconnect.
  if (FOpen.load() != &S) throw ENotConnected("Not connected");
  // Written only when it changes: other threads read this object's fields, and
  // a store on every line would take the cache line from them each time.
  if (FReadLnTimedOut.load(std::memory_order_relaxed)) FReadLnTimedOut = false;
  std::string Line;
  if (!S.ReadLine(Line, TimeoutMs)) FReadLnTimedOut = true;
  return Line;
}

bool TTcpClient::WaitForInput(TWakeHandle Wake, int TimeoutMs, bool& Woken) {
  Woken = false;
  std::shared_ptr<Net::TStreamSocket> S;
  {
    TLockGuard Lock(FLock);
    S = FSocket;
  }
  return !S || S->WaitForInput(Wake, TimeoutMs, Woken);
}

}  // namespace KivTrans2
