// A TCP server with one worker thread per open connection; idle workers are
// kept and reused.
#include "KivTrans2/host/tcp_server.h"

#include <utility>

#include "KivTrans2/host/net_errors.h"
#include "KivTrans2/host/net_settings.h"
#include "KivTrans2/host/net_socket.h"
#include "KivTrans2/host/sysutils.h"
#include "KivTrans2/host/thread.h"
#include "KivTrans2/host/thread_annotations.h"

namespace KivTrans2 {

namespace {

// The server whose connection thread the current thread is, if any, and
// the worker it runs.
thread_local const TTcpServer* GConnectionThreadOf = nullptr;
thread_local TThread* GConnectionWorker = nullptr;
// The socket that the thread's innermost TTcpServerConnection::TWritePin holds.
thread_local Net::TStreamSocket* GPinned = nullptr;

// Back-off after accept ran out of descriptors or memory: the pending
// connection stays in the backlog and poll would report it at once again.
constexpr int kAcceptBackoffMs = 100;

// What an accepted socket has when it comes: where it copies the listener's
// stream options, they are set once on the listener instead of per connection.
constexpr Net::TStreamSocket::TReady kAcceptedReady =
    Platform::kAcceptedKeepStreamOptions ? Net::TStreamSocket::TReady::NonBlockingWithOptions
                                         : Net::TStreamSocket::TReady::NonBlocking;

}  // namespace

struct TTcpServer::TListening {
  std::vector<Net::TSocket> Sockets;
  std::unique_ptr<Net::TWakePipe> Wake;  // signalled when the server stops

  TListening() = default;
  TListening(const TListening&) = delete;
  TListening& operator=(const TListening&) = delete;
  ~TListening() {
    for (Net::TSocket Socket : Sockets) Net::CloseSocket(Socket);
  }

  // The leader: an accepted connection and its peer, or Platform::kNoSocket
  // when the server stops.
  Net::TSocket AcceptOne(Net::TAddress& Peer) {
    for (;;) {
      std::vector<bool> Ready = Net::WaitAnyReadable(Sockets, Wake->Handle());
      if (Ready.back()) return Platform::kNoSocket;
      for (size_t I = 0; I < Sockets.size(); ++I) {
        if (!Ready[I]) continue;
        Platform::TError Error = 0;
        Net::TSocket Socket = Platform::Accept(Sockets[I], Peer, Error);
        if (Socket != Platform::kNoSocket) return Socket;
        if (Platform::KindOf(Error) == Platform::TErrorKind::NoResources) {
          // The pending connection stays in the backlog and a poll would
          // report it at once again: wait a little (or for the stop).
          bool Woken = false;
          Platform::TError Ignored = 0;
          Platform::Poll(nullptr, 0, Wake->Handle(), Woken, kAcceptBackoffMs, Ignored);
          if (Woken) return Platform::kNoSocket;
        }
        // Would block (taken meanwhile), interrupted, aborted: look again.
      }
    }
  }
};

// --- TTcpServerConnection --------------------------------------------------------

TTcpServerConnection::TTcpServerConnection(std::shared_ptr<Net::TStreamSocket> Socket,
                                           std::string PeerIP, int PeerPort)
    : FPeerIP(std::move(PeerIP)), FPeerPort(PeerPort), FSocket(std::move(Socket)) {
  FOpen = FSocket.get();
  FActivitySince = TickCountMs();
}

TTcpServerConnection::~TTcpServerConnection() = default;

std::shared_ptr<Net::TStreamSocket> TTcpServerConnection::Socket() const {
  TLockGuard Lock(FLock);
  if (!FSocket) throw EConnectionClosed("The connection is closed");
  return FSocket;
}

std::shared_ptr<Net::TStreamSocket> TTcpServerConnection::SocketOrNull() const {
  TLockGuard Lock(FLock);
  return FSocket;
}

std::string TTcpServerConnection::ReadLn() {
  std::string Line;
  Socket()->ReadLine(Line, -1);
  return Line;
}

bool TTcpServerConnection::ReadLn(std::string& Line, int TimeoutMs) {
  return Socket()->ReadLine(Line, TimeoutMs);
}

namespace {

// The next line, then every further whole line already received, up to
// MaxLines. False when none came within TimeoutMs; at the peer's end of stream
// ReadLine's exception when RaiseAtEnd, else false.
bool ReadLinesFrom(Net::TStreamSocket& S, std::vector<std::string>& Lines, size_t MaxLines,
                   int TimeoutMs, bool RaiseAtEnd) {
  Lines.clear();
  std::string Line;
  const bool Got = RaiseAtEnd
                       ? S.ReadLine(Line, TimeoutMs)
                       : S.ReadLineOrEnd(Line, TimeoutMs) == Net::TStreamSocket::TReadOutcome::Line;
  if (!Got) return false;
  Lines.push_back(std::move(Line));
  while (Lines.size() < MaxLines && S.TakeBufferedLine(Line)) Lines.push_back(std::move(Line));
  return true;
}

}  // namespace

bool TTcpServerConnection::ReadLines(std::vector<std::string>& Lines, size_t MaxLines,
                                     int TimeoutMs) {
  return ReadLinesFrom(*Socket(), Lines, MaxLines, TimeoutMs, true);
}

bool TTcpServerConnection::ReadLinesOrEnd(std::vector<std::string>& Lines, size_t MaxLines,
                                          int TimeoutMs) {
  return ReadLinesFrom(*Socket(), Lines, MaxLines, TimeoutMs, false);
}

TTcpServerConnection::TWritePin::TWritePin(const TTcpServerConnection& Connection)
    : FSocket(Connection.SocketOrNull()), FOuter(GPinned) {
  GPinned = FSocket.get();
}

TTcpServerConnection::TWritePin::~TWritePin() {
  GPinned = FOuter;
}

Net::TStreamSocket* TTcpServerConnection::PinnedSocket() const {
  Net::TStreamSocket* Pinned = GPinned;
  return Pinned != nullptr && Pinned == FOpen.load() ? Pinned : nullptr;
}

// An answer's lines come one by one from the main thread; the lock and a copy
// of the socket's shared pointer for each would cost more than the write.
template <class TUse>
void TTcpServerConnection::WithSocket(const TUse& Use) const {
  if (Net::TStreamSocket* Pinned = PinnedSocket())
    Use(*Pinned);
  else
    Use(*Socket());  // held until the call returns
}

void TTcpServerConnection::WriteLine(const std::string& Line) {
  WithSocket([&](Net::TStreamSocket& S) { S.WriteLine(Line); });
}

void TTcpServerConnection::WriteMarkedLine(char Marker, const std::string& Text) {
  WithSocket([&](Net::TStreamSocket& S) { S.WriteMarkedLine(Marker, Text); });
}

void TTcpServerConnection::Flush() {
  WithSocket([](Net::TStreamSocket& S) { S.Flush(); });
}

void TTcpServerConnection::Disconnect() {
  if (std::shared_ptr<Net::TStreamSocket> S = SocketOrNull()) S->RequestClose();
}

void TTcpServerConnection::Stop() {
  if (std::shared_ptr<Net::TStreamSocket> S = SocketOrNull()) {
    S->Hurry();
    S->RequestClose();
  }
}

void TTcpServerConnection::FinishOutput() {
  if (std::shared_ptr<Net::TStreamSocket> S = SocketOrNull()) S->FinishOutput();
}

bool TTcpServerConnection::Connected() const {
  TLockGuard Lock(FLock);
  return FSocket && !FSocket->IsClosing() && !FSocket->PeerClosed();
}

bool TTcpServerConnection::HasUnsentOutput() const {
  std::shared_ptr<Net::TStreamSocket> S = SocketOrNull();
  return S && S->HasUnsentOutput();
}

void TTcpServerConnection::SetActivity(TActivity Value) {
  FActivitySince = TickCountMs();
  FActivity = static_cast<int>(Value);
}

TTcpServerConnection::TActivity TTcpServerConnection::Activity() const {
  return static_cast<TActivity>(FActivity.load());
}

std::shared_ptr<void> TTcpServerConnection::Data() const {
  TLockGuard Lock(FLock);
  return FData;
}

void TTcpServerConnection::SetData(std::shared_ptr<void> Value) {
  std::shared_ptr<void> Old;  // released outside the lock: its destructor is the library's
  TLockGuard Lock(FLock);
  Old.swap(FData);
  FData = std::move(Value);
}

void TTcpServerConnection::Close() {
  std::shared_ptr<Net::TStreamSocket> S;
  {
    TLockGuard Lock(FLock);
    S.swap(FSocket);
    FOpen = nullptr;
  }
  if (S) S->Shutdown();  // the descriptor closes when the last call using it leaves
}

// --- workers ---------------------------------------------------------------------

// A worker serves one connection at a time. Between connections it is idle:
// one idle worker (the leader) waits on the listeners and accepts; the others
// wait for their turn to lead. The leader that accepts a connection hands the
// lead to the next idle worker (a new one when none is left) and serves it, so
// a connection starts on the thread that accepted it, without a thread start.
// With FKeepLead it goes on leading while it serves, and hands the lead on
// only when another connection comes (its socket watches the listeners) or
// a handler calls ReleaseLead; a worker that still leads when its connection
// ends accepts the next one without waking anyone.
class TTcpServer::TWorker : public TThread {
 public:
  explicit TWorker(TTcpServer& Server) : FServer(Server) {}
  ~TWorker() override {
    Terminate();
    StopCurrent();
    WaitFor();
  }
  // Closes the connection being served, if any, giving its unsent output
  // little time. Thread safe.
  void StopCurrent() {
    if (TTcpConnectionRef C = Current()) C->Stop();
  }
  // The connection being served, if any. Thread safe.
  TTcpConnectionRef Current() {
    TLockGuard Lock(FLock);
    return FConnection;
  }

 protected:
  void Execute() override {
    GConnectionThreadOf = &FServer;
    GConnectionWorker = this;
    while (TTcpConnectionRef C = FServer.NextConnection(*this)) {
      {
        TLockGuard Lock(FLock);
        FConnection = C;
      }
      // Terminated meanwhile (deactivation): the connection still gets its
      // handlers, and ends at once.
      if (Terminated()) C->Stop();
      Serve(C);
      FWatching.reset();
      {
        TLockGuard Lock(FLock);
        FConnection.reset();
      }
      if (!FServer.ConnectionEnded(*this, C->FEvicted.load())) break;
    }
    GConnectionThreadOf = nullptr;
    GConnectionWorker = nullptr;
  }

 private:
  void Serve(const TTcpConnectionRef& Connection) {
    try {
      if (FServer.OnConnect) FServer.OnConnect(Connection);
      while (!Terminated() && Connection->Connected()) {
        if (FServer.OnExecute)
          FServer.OnExecute(Connection);
        else
          Connection->ReadLn();  // nobody listens: read and drop
      }
    } catch (...) {
      // A failed read or a handler's exception ends the connection.
    }
    Connection->Disconnect();
    try {
      if (FServer.OnDisconnect) FServer.OnDisconnect(Connection);
    } catch (...) {
      // Nothing is left to tell; the worker goes on.
    }
    // What was written before the end still leaves, while the peer takes it.
    Connection->FinishOutput();
    Connection->Close();
    Connection->SetData(nullptr);
  }

  TTcpServer& FServer;
  TMutex FLock;
  TTcpConnectionRef FConnection KIV_GUARDED_BY(FLock);  // the one being served

 public:
  // What this worker's polls are woken with, one connection after another.
  // Owned by the worker's thread; a socket that outlives its connection
  // keeps it.
  std::shared_ptr<Net::TWakePipe> FWake;
  // This worker leads while it serves its connection (FLeading is set for
  // it), and the socket that watches the listeners meanwhile. Owned by the
  // worker's thread.
  bool FHoldsLead = false;
  std::shared_ptr<Net::TStreamSocket> FWatching;
  TTcpServer& Server() { return FServer; }
  // The connection of a socket the worker accepted; null when no socket can
  // be made for it (Fd is closed then).
  TTcpConnectionRef NewConnection(Net::TSocket Fd, const Net::TAddress& Peer);
};

TTcpConnectionRef TTcpServer::NextConnection(TWorker& Self) {
  for (;;) {
    {
      TUniqueLock Lock(FLock);
      // A worker that still leads goes on at once.
      const bool Held = std::exchange(Self.FHoldsLead, false);
      if (!Held) FTurn.wait(Lock, [&]() KIV_REQUIRES(FLock) { return FStopping || !FLeading; });
      if (FStopping || Self.Terminated()) {
        --FIdle;
        if (Held) {
          FLeading = false;
          FTurn.notify_all();
        }
        return nullptr;
      }
      FLeading = true;
    }
    Net::TAddress Peer;
    Net::TSocket Fd = FListening->AcceptOne(Peer);  // none: the server stops
    bool HandLead = false;
    {
      TLockGuard Lock(FLock);
      FLeading = false;
      if (Fd != Platform::kNoSocket &&
          (FStopping ||
           (static_cast<size_t>(FOpen - FEvicting) >= MaxConnections() && !EvictLocked()))) {
        // Beyond the cap, with no connection to make room, a connection is
        // refused at once: closed before a handler runs or a line is read, so
        // no peer can make the server hold more. This worker leads again.
        Net::CloseSocket(Fd);
        Fd = Platform::kNoSocket;
        if (!FStopping) continue;
      }
      if (Fd == Platform::kNoSocket) {
        --FIdle;
        FTurn.notify_all();
        return nullptr;
      }
      ++FOpen;
      --FIdle;
      if (FKeepLead && FListening->Sockets.size() <= Net::TStreamSocket::kMaxAlsoWatched) {
        FLeading = true;
        Self.FHoldsLead = true;
      } else {
        HandLead = PassLeadLocked();
      }
    }
    // Woken outside the lock, the next leader does not wait for it first.
    if (HandLead) FTurn.notify_one();
    if (TTcpConnectionRef C = Self.NewConnection(Fd, Peer)) return C;
    // No descriptor to spare (the socket is closed): the place is free again.
    if (!ConnectionEnded(Self, false)) return nullptr;
  }
}

TTcpConnectionRef TTcpServer::TWorker::NewConnection(Net::TSocket Fd, const Net::TAddress& Peer) {
  std::shared_ptr<Net::TStreamSocket> Socket;
  try {
    // The first connection's socket makes the wake that serves the worker's
    // later connections too.
    Socket = std::make_shared<Net::TStreamSocket>(Fd, Net::TStreamSocket::TSending::Background,
                                                  kAcceptedReady, FWake);
  } catch (const Exception&) {
    return nullptr;
  }
  FWake = Socket->Wake();
  if (FHoldsLead) {
    // Another connection while this one is served: someone else leads.
    Socket->AlsoWatch(&FServer.FListening->Sockets, [this] { FServer.HandLead(*this); });
    FWatching = Socket;
  }
  return TTcpConnectionRef(
      new TTcpServerConnection(Socket, Net::AddressText(Peer), Net::AddressPort(Peer)));
}

void TTcpServer::HandLead(TWorker& Self) {
  if (Self.FWatching) Self.FWatching->AlsoWatch(nullptr, nullptr);
  bool Notify = false;
  {
    TLockGuard Lock(FLock);
    if (!std::exchange(Self.FHoldsLead, false)) return;
    Notify = PassLeadLocked();
  }
  // Woken outside the lock, the next leader does not wait for it first.
  if (Notify) FTurn.notify_one();
}

bool TTcpServer::PassLeadLocked() {
  FLeading = false;
  // Someone must lead while this worker serves: an idle worker, else a new
  // one (none once the server stops: its workers are being joined).
  if (FIdle > 0 || FStopping) return true;
  StartWorkerLocked();
  return false;
}

void TTcpServer::ReleaseLead() {
  if (GConnectionWorker == nullptr) return;
  auto& Self = static_cast<TWorker&>(*GConnectionWorker);
  Self.Server().HandLead(Self);
}

void TTcpServer::SetKeepLeadWhileServing(bool Value) {
  TLockGuard Lock(FLock);
  FKeepLead = Value;
}

void TTcpServer::StartWorkerLocked() {
  auto Worker = std::make_unique<TWorker>(*this);
  try {
    Worker->Start();
  } catch (...) {
    // No thread to spare: the listeners wait until a worker is free again.
    return;
  }
  ++FIdle;
  FWorkers.push_back(std::move(Worker));
}

bool TTcpServer::EvictLocked() {
  // Idle connections first, the one idle longest; then unfinished messages,
  // the one whose last line is oldest. Busy ones and those with output still
  // waiting are never chosen.
  TTcpConnectionRef Victim;
  int VictimRank = 0;
  int64_t VictimSince = 0;
  for (auto& W : FWorkers) {
    TTcpConnectionRef C = W->Current();
    if (!C || C->FEvicted.load() || !C->Connected() || C->HasUnsentOutput()) continue;
    const auto Activity = C->Activity();
    int Rank;
    if (Activity == TTcpServerConnection::TActivity::Idle)
      Rank = 1;
    else if (Activity == TTcpServerConnection::TActivity::Receiving)
      Rank = 2;
    else
      continue;
    const int64_t Since = C->FActivitySince.load();
    if (!Victim || Rank < VictimRank || (Rank == VictimRank && Since < VictimSince)) {
      Victim = C;
      VictimRank = Rank;
      VictimSince = Since;
    }
  }
  if (!Victim || Victim->FEvicted.exchange(true)) return false;
  ++FEvicting;
  Victim->Disconnect();
  return true;
}

bool TTcpServer::ConnectionEnded(TWorker& Self, bool Evicted) {
  std::vector<std::unique_ptr<TWorker>> Done;
  bool Stay;
  {
    TLockGuard Lock(FLock);
    --FOpen;
    if (Evicted) --FEvicting;
    // Enough idle workers are kept for the next connections; this one ends
    // when there are more, and is released by a later worker. One that still
    // leads stays to lead.
    Stay = !FStopping && !Self.Terminated() && (FIdle < kIdleWorkers || Self.FHoldsLead);
    if (Stay) {
      ++FIdle;  // it leads next if nobody does
    } else if (std::exchange(Self.FHoldsLead, false)) {
      FLeading = false;
      FTurn.notify_all();
    }
    for (auto I = FWorkers.begin(); I != FWorkers.end();) {
      if (I->get() != &Self && (*I)->Finished()) {
        Done.push_back(std::move(*I));
        I = FWorkers.erase(I);
      } else {
        ++I;
      }
    }
  }
  Done.clear();  // joins workers that have already ended
  return Stay;
}

// --- TTcpServer ----------------------------------------------------------------------

TTcpServer::TTcpServer() = default;

TTcpServer::~TTcpServer() {
  try {
    SetActive(false);
  } catch (...) {
    // Called from a connection thread: nothing safe is left to do.
  }
}

void TTcpServer::ClearBindings() {
  FBindings.clear();
}

void TTcpServer::SetDefaultPort(int Port) {
  FDefaultPort = Port;
}

void TTcpServer::AddBinding(int Port, const std::string& IP) {
  FBindings.push_back({Port, IP});
}

void TTcpServer::SetActive(bool Value) {
  if (Value == FActive.load()) return;
  if (Value)
    Activate();
  else
    Deactivate();
}

int TTcpServer::ConnectionCount() const {
  TLockGuard Lock(FLock);
  return FOpen;
}

void TTcpServer::Activate() {
  std::vector<TBinding> Bindings = FBindings;
  if (Bindings.empty()) Bindings.push_back({FDefaultPort, ""});
  try {
    FListening = std::make_unique<TListening>();
    for (const TBinding& B : Bindings) {
      if (B.Port < 0 || B.Port > 65535)
        throw ECouldNotBind("Could not bind TCP port " + std::to_string(B.Port) +
                            ": outside 0..65535");
      Net::TAddress Address{0, B.Port};  // every interface
      if (!B.IP.empty() && !Platform::ParseAddress(B.IP, Address.IP))
        throw ECouldNotBind("Could not bind TCP port " + std::to_string(B.Port) + ": '" + B.IP +
                            "' is not an IPv4 address");
      Net::TSocket Socket = Net::OpenSocket(Platform::TSocketKind::Stream, /*NonBlocking=*/true);
      FListening->Sockets.push_back(Socket);
      Platform::SetReuseAddress(Socket);
      if (Platform::kAcceptedKeepStreamOptions) Net::SetStreamOptions(Socket);
      if (Platform::TError Error = Platform::Bind(Socket, Address))
        throw ECouldNotBind("Could not bind TCP port " + std::to_string(B.Port) + ": " +
                            Platform::ErrorText(Error));
      if (Platform::TError Error = Platform::Listen(Socket))
        Net::ThrowSocketError("Could not listen on TCP port " + std::to_string(B.Port), Error);
    }
    FListening->Wake = std::make_unique<Net::TWakePipe>();
    TLockGuard Lock(FLock);
    FStopping = false;
    FLeading = false;
    StartWorkerLocked();
    if (FIdle == 0)
      throw ESocketError("Could not start a TCP server thread: Resource temporarily unavailable");
  } catch (...) {
    FListening.reset();  // closes the listeners
    throw;
  }
  FBoundPort = Net::LocalPort(FListening->Sockets.front());
  FActive = true;
}

void TTcpServer::Deactivate() {
  if (GConnectionThreadOf == this)
    throw Exception("A TCP server cannot be deactivated from one of its connection threads");
  FActive = false;
  std::vector<std::unique_ptr<TWorker>> Workers;
  {
    TLockGuard Lock(FLock);
    FStopping = true;  // no worker is started and no connection served from here on
    Workers.swap(FWorkers);
  }
  FTurn.notify_all();
  FListening->Wake->Signal();  // the leader leaves its poll
  // Wake them all before waiting for any, so they end side by side.
  for (auto& W : Workers) {
    W->Terminate();
    W->StopCurrent();
  }
  for (auto& W : Workers) W->WaitFor();  // serves Synchronize on the main thread
  Workers.clear();
  FListening.reset();  // closes the listeners
  FBoundPort = 0;
}

}  // namespace KivTrans2
