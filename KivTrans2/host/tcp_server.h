// host/tcp_server.h — a TCP server that serves each accepted connection on a
// thread of its own, and the connection object its handlers receive. Public API.
//
// Each connection's thread runs OnConnect once, OnExecute again and again while
// the connection is open, and OnDisconnect once at the end: after a read that
// found the connection closed, after an exception that left a handler (caught
// on the connection's thread; the connection is then closed), and after the
// server was deactivated. A thread serves one connection at a time; once that
// ended it may serve a later one (a few idle threads are kept, so a new
// connection starts without a thread start). Connection objects are shared
// (std::shared_ptr): the library may keep one beyond its thread, and it stays
// valid; its socket is closed when its handlers are done, so writes on it then
// raise.
//
// Writes never wait on the peer: what it cannot take at once stays in the
// connection's output and the connection's own thread sends it while it waits
// for input, and before the socket closes. A connection whose peer takes
// (next to) nothing of that output for SendTimeout(), or whose output grows
// past MaxUnsentBytes() (host/net_settings.h), is shut down. Accepted sockets send keepalive
// probes.
//
// At most MaxConnections() connections are open at once. At the cap a new
// connection takes the place of the one Idle longest (see SetActivity), else
// of the one Receiving longest without a complete line, which is closed; with
// neither it is closed as soon as it is accepted, without a handler call.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KivTrans2/host/kiv_export.h"
#include "KivTrans2/host/line_sink.h"
#include "KivTrans2/host/thread_annotations.h"

namespace KivTrans2 {

namespace Net {
class TStreamSocket;
}  // namespace Net

class TTcpServer;

class KIV_API TTcpServerConnection : public TLineSink {
 public:
  ~TTcpServerConnection() override;
  TTcpServerConnection(const TTcpServerConnection&) = delete;
  TTcpServerConnection& operator=(const TTcpServerConnection&) = delete;

  // Reads one line without its end (ends at LF, one CR before it dropped),
  // waiting without a time limit, and sends the unsent output meanwhile.
  // Raises EConnectionClosed when the peer has closed or the connection was
  // closed (Disconnect, server deactivation, unsent output timed out or past
  // its cap), ELineTooLong past MaxLineLength() (the connection is closed
  // then). Called on the connection's own thread.
  std::string ReadLn();
  // The same, waiting at most TimeoutMs (< 0: no limit); false when no whole
  // line came in that time (a partial one stays for the next call).
  bool ReadLn(std::string& Line, int TimeoutMs);
  // Reads as ReadLn(Line, TimeoutMs), then takes every further whole line
  // that has been received already, without waiting, up to MaxLines in all;
  // Lines is emptied first. Raises as ReadLn. Called on the connection's own
  // thread.
  bool ReadLines(std::vector<std::string>& Lines, size_t MaxLines, int TimeoutMs);
  // As ReadLines, except that the peer's end of stream (or a reset) raises
  // nothing: false, and Connected() is false from then on. For a server of
  // many short connections, which would otherwise raise once per connection.
  bool ReadLinesOrEnd(std::vector<std::string>& Lines, size_t MaxLines, int TimeoutMs);

  // Buffers Line and CR LF; the buffer leaves on Flush, while the connection's
  // thread waits in ReadLn and whenever 64 KiB are waiting, as far as the peer
  // takes it at once. Whoever writes a message from another thread than the
  // connection's calls Flush at its end. Raises EConnectionClosed once the
  // connection is closed or closing (also when its output passed
  // MaxUnsentBytes()), ESocketError. Thread safe.
  void WriteLine(const std::string& Line) override;
  void WriteMarkedLine(char Marker, const std::string& Text) override;  // as WriteLine
  void Flush() override;  // thread safe; raises as WriteLine

  // Closes the connection: a read blocked on it wakes and raises, so the
  // connection's thread runs OnDisconnect, sends what is still unsent (while
  // the peer takes it, at most SendTimeout() without progress) and ends.
  // Writes raise from here on. Thread safe; idempotent.
  void Disconnect();
  // Not closed or closing, and the peer's end of stream not yet read. Thread
  // safe.
  bool Connected() const;
  // Output is waiting to be sent. Thread safe.
  bool HasUnsentOutput() const;

  // What the connection does, as its handlers tell it, for the choice of the
  // connection that makes room at the cap: Idle (the state of a new
  // connection), Receiving (a message has begun; set again as more of it comes)
  // or Busy (never chosen). Each call notes the time. Thread safe.
  enum class TActivity { Idle, Receiving, Busy };
  void SetActivity(TActivity Value);
  TActivity Activity() const;

  // The peer's address; constant.
  const std::string& PeerIP() const { return FPeerIP; }
  int PeerPort() const { return FPeerPort; }

  // One object of the library's, for its handlers. Guarded by a lock of its
  // own, so any thread may use it. The connection's thread clears it after
  // OnDisconnect, which breaks any cycle between the object and this
  // connection.
  std::shared_ptr<void> Data() const;
  void SetData(std::shared_ptr<void> Value);

  // Holds the connection's socket while the thread that makes it writes one
  // message (the library's answer): its writes and Flush on that thread reach
  // the socket without this connection's lock; writes to other connections
  // go their usual way. Once the connection is closed they raise as without
  // the pin. The library's own; pins on one thread nest.
  class KIV_LOCAL TWritePin {
   public:
    explicit TWritePin(const TTcpServerConnection& Connection);
    ~TWritePin();
    TWritePin(const TWritePin&) = delete;
    TWritePin& operator=(const TWritePin&) = delete;

   private:
    std::shared_ptr<Net::TStreamSocket> FSocket;
    Net::TStreamSocket* FOuter;  // the thread's pin before this one
  };

 private:
  friend class TTcpServer;
  KIV_LOCAL TTcpServerConnection(std::shared_ptr<Net::TStreamSocket> Socket, std::string PeerIP,
                                 int PeerPort);
  KIV_LOCAL std::shared_ptr<Net::TStreamSocket> Socket()
      const;  // raises EConnectionClosed when closed
  KIV_LOCAL std::shared_ptr<Net::TStreamSocket> SocketOrNull() const;
  // The socket this thread's TWritePin holds when it is this connection's and
  // open, else null.
  KIV_LOCAL Net::TStreamSocket* PinnedSocket() const;
  // Use(socket): the pinned socket, else the connection's (raises as Socket()).
  template <class TUse>
  void WithSocket(const TUse& Use) const;
  KIV_LOCAL void Close();         // the connection's thread, at its end
  KIV_LOCAL void FinishOutput();  // the connection's thread, at its end
  KIV_LOCAL void Stop();  // the server stops: Disconnect, and the unsent output gets little time

  std::atomic<int> FActivity{static_cast<int>(TActivity::Idle)};
  std::atomic<int64_t> FActivitySince{0};  // TickCountMs() of the last SetActivity
  std::atomic<bool> FEvicted{false};       // closed to make room at the cap

  const std::string FPeerIP;
  const int FPeerPort;
  mutable TMutex FLock;
  std::shared_ptr<Net::TStreamSocket> FSocket KIV_GUARDED_BY(FLock);  // null once closed
  // FSocket's object, null with it: a pin tells by it, without the lock, that
  // it holds this connection's open socket. Cleared before the socket can go,
  // so a later socket at the same address is never taken for it.
  std::atomic<const Net::TStreamSocket*> FOpen{nullptr};
  std::shared_ptr<void> FData KIV_GUARDED_BY(FLock);
};

using TTcpConnectionRef = std::shared_ptr<TTcpServerConnection>;

class KIV_API TTcpServer {
 public:
  using TConnectionEvent = std::function<void(const TTcpConnectionRef& Connection)>;

  TTcpServer();
  // Deactivates (see SetActive(false)). REQUIRES: the thread that owns the
  // server, not one of its connection threads.
  ~TTcpServer();
  TTcpServer(const TTcpServer&) = delete;
  TTcpServer& operator=(const TTcpServer&) = delete;

  // Bindings: where SetActive(true) listens. With no binding, on DefaultPort()
  // on every interface. Changes apply at the next activation.
  // REQUIRES: the owning thread.
  void ClearBindings();
  void SetDefaultPort(int Port);
  int DefaultPort() const { return FDefaultPort; }
  // One binding on Port (0: the system picks a free port, see BoundPort); on
  // every interface, or on the one with the dotted address IP.
  void AddBinding(int Port, const std::string& IP = "");

  // True binds and listens on every binding (SO_REUSEADDR, so a restarted
  // server binds again at once) and starts accepting; raises ECouldNotBind
  // when a port cannot be bound (taken by another listener), ESocketError on
  // other failures, and then nothing listens. False stops accepting, shuts
  // down every open connection and waits until every connection thread (idle
  // ones too) has ended; on the main thread it keeps serving
  // Synchronize meanwhile, so handlers waiting there can finish. Setting the
  // current value again does nothing. REQUIRES: the owning thread, never a
  // connection thread of this server (raises Exception there).
  void SetActive(bool Value);
  bool Active() const { return FActive.load(); }  // thread safe

  // The port the first binding listens on while active; 0 when inactive.
  // Thread safe.
  int BoundPort() const { return FBoundPort.load(); }

  // Connections whose handlers have not all run yet (OnDisconnect included).
  // Thread safe.
  int ConnectionCount() const;

  // One idle thread at a time (the leader) waits for the next connection.
  // With this set, the thread that accepted a connection goes on leading
  // while it serves it: it watches the listeners whenever it waits on its
  // connection, and wakes another thread to lead only when a connection comes
  // meanwhile. When its connection ends first, it accepts the next one itself,
  // so a server of a connection per request hands nothing between threads.
  // Handlers must then call ReleaseLead() before they wait on anything but
  // their connection (a lock held briefly aside): connections that come
  // meanwhile wait until they do. Off by default (a thread hands the lead on
  // as soon as it accepts); set it while the server is inactive.
  void SetKeepLeadWhileServing(bool Value);
  // On a connection thread that leads while it serves (see above): another
  // thread takes over, and this one stops watching the listeners. Does
  // nothing on any other thread. Thread safe.
  static void ReleaseLead();

  // Handlers, run on each connection's own thread; several connections run at
  // once. Set them while the server is inactive.
  TConnectionEvent OnConnect;
  TConnectionEvent OnExecute;  // called again while the connection is open
  TConnectionEvent OnDisconnect;

 private:
  class TWorker;
  struct TListening;  // the listening sockets and the wake of their leader
  struct TBinding {
    int Port;
    std::string IP;
  };
  friend class TWorker;

  // Workers kept idle between connections, beyond the one that leads.
  static constexpr int kIdleWorkers = 4;

  KIV_LOCAL void Activate();
  KIV_LOCAL void Deactivate();
  // Worker threads. NextConnection waits for the worker's turn to lead, then
  // for a connection; null when the server stops (the worker then ends).
  KIV_LOCAL TTcpConnectionRef NextConnection(TWorker& Self);
  // At the cap: closes the connection that makes room; false when none may.
  KIV_LOCAL bool EvictLocked() KIV_REQUIRES(FLock);
  // After a connection: false when the worker should end.
  KIV_LOCAL bool ConnectionEnded(TWorker& Self, bool Evicted);
  KIV_LOCAL void StartWorkerLocked() KIV_REQUIRES(FLock);
  // A worker that accepted a connection and leads while it serves it stops
  // leading: an idle worker (a new one when none is left) takes over. The
  // worker's thread.
  KIV_LOCAL void HandLead(TWorker& Self);
  // Leaves the lead to an idle worker; true when one must be woken.
  KIV_LOCAL bool PassLeadLocked() KIV_REQUIRES(FLock);

  // Owning thread only; FListening is also read by the leading worker while
  // active (it is fixed then).
  int FDefaultPort = 0;
  std::vector<TBinding> FBindings;
  std::unique_ptr<TListening> FListening;  // null while inactive

  std::atomic<bool> FActive{false};
  std::atomic<int> FBoundPort{0};

  mutable TMutex FLock;
  TCondVar FTurn;  // an idle worker may lead
  std::vector<std::unique_ptr<TWorker>> FWorkers KIV_GUARDED_BY(FLock);
  int FOpen KIV_GUARDED_BY(FLock) = 0;          // connections served
  int FEvicting KIV_GUARDED_BY(FLock) = 0;      // of FOpen, closed to make room and not ended yet
  int FIdle KIV_GUARDED_BY(FLock) = 0;          // workers waiting to lead or leading
  bool FLeading KIV_GUARDED_BY(FLock) = false;  // a worker waits on the listeners
  bool FStopping KIV_GUARDED_BY(FLock) = false;
  bool FKeepLead KIV_GUARDED_BY(FLock) = false;  // SetKeepLeadWhileServing
};

}  // namespace KivTrans2
