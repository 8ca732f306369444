// host/tcp_client.h — a TCP client that talks in lines. Public API.
//
// Lines go out as their bytes and CR LF. Writes are buffered: they leave on
// Flush, before every ReadLn, on Disconnect (as far as they can without
// blocking) and whenever 64 KiB are waiting. The socket has TCP_NODELAY, so a
// flushed message is not held back waiting for the peer's ACK, and sends
// keepalive probes. A send waits while the peer takes bytes; when it takes
// (next to) nothing for SendTimeout() (host/net_settings.h) the connection is
// closed and the write raises ESendTimeout.
//
// Threads: one thread owns the client's settings and Connect (as a rule the
// main thread). ReadLn may run on another thread, one at a time; WriteLine,
// Flush, Connected, CheckForDisconnect and Disconnect are thread safe, and a
// Disconnect from any thread wakes a ReadLn blocked on the connection, which
// then raises EConnectionClosed.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "KivTrans2/host/kiv_export.h"
#include "KivTrans2/host/line_sink.h"
#include "KivTrans2/host/main_thread.h"
#include "KivTrans2/host/thread_annotations.h"

namespace KivTrans2 {

namespace Net {
class TStreamSocket;
}

class KIV_API TTcpClient : public TLineSink {
 public:
  using TNotifyEvent = std::function<void(TTcpClient* Sender)>;

  TTcpClient();
  ~TTcpClient() override;  // closes the connection without notifying
  TTcpClient(const TTcpClient&) = delete;
  TTcpClient& operator=(const TTcpClient&) = delete;

  // Where Connect goes: a host name or dotted IPv4 text, and a port.
  void SetHost(const std::string& Value);
  std::string Host() const;
  void SetPort(int Value);
  int Port() const;

  // Opens the connection to Host:Port (the first address of Host that accepts)
  // and then fires OnConnected on the calling thread. Raises
  // ETcpAlreadyConnected when connected, ESocketError when no connection can be
  // made (the name does not resolve, every address refuses, or none accepted
  // within ConnectTimeout()). A connection that
  // the peer has closed counts as not connected: it is released quietly first.
  void Connect();

  // Closes the connection, sending first what is buffered as far as that goes
  // without blocking. When a connection was open, fires OnDisconnected on the
  // calling thread afterwards. Thread safe.
  void Disconnect();
  // Disconnect for a thread with more urgent work than closing: the connection
  // ends now (Connected() is false and OnDisconnected has fired when it
  // returns), the socket is handed to the caller, who ends it later with
  // CloseDetached (or by letting it go). Thread safe.
  KIV_LOCAL std::shared_ptr<Net::TStreamSocket> DisconnectLater();
  // Sends what is buffered as far as that goes without blocking and closes a
  // socket DisconnectLater handed over.
  KIV_LOCAL static void CloseDetached(std::shared_ptr<Net::TStreamSocket>& Socket);

  // Open, not closed by the peer (asked of the system without blocking) and
  // not broken by a failed read. Thread safe.
  bool Connected();
  // Raises ENotConnected when not Connected(). While another thread waits for
  // input on the connection, that wait stands for asking the system whether
  // the peer has closed (it would have ended). Thread safe.
  void CheckForDisconnect();

  // Buffers Line and CR LF. Raises ENotConnected when not connected,
  // EConnectionClosed or ESocketError when a send fails, ESendTimeout when the
  // peer took nothing for SendTimeout(). Thread safe.
  void WriteLine(const std::string& Line) override;
  // Sends what is buffered. Raises as WriteLine. Thread safe.
  void Flush() override;

  // Flushes, then reads one line without its end (ends at LF, one CR before it
  // is dropped), waiting at most TimeoutMs (< 0: without limit). When the time
  // passes it returns "" and ReadLnTimedOut() becomes true (false after every
  // line). Raises ENotConnected when not connected, EConnectionClosed when the
  // peer has closed or Disconnect closed the connection meanwhile, ELineTooLong
  // (the connection is then closed) past MaxLineLength(). One thread at a time.
  std::string ReadLn(int TimeoutMs);
  bool ReadLnTimedOut() const { return FReadLnTimedOut.load(); }
  // For a reader that takes a run of lines, such as an answer: Flush, then
  // the open socket to pass to ReadLnFrom, which reads from it without this
  // client's lock. Raises ENotConnected when not connected. The reading thread
  // only; the library's own.
  KIV_LOCAL std::shared_ptr<Net::TStreamSocket> ReadingSocket();
  // ReadLn from S, which ReadingSocket gave: raises ENotConnected once the
  // client is no longer connected through S (disconnected, or connected
  // again), even when whole lines of S are still buffered.
  KIV_LOCAL std::string ReadLnFrom(Net::TStreamSocket& S, int TimeoutMs);
  // Waits until input is there to read, the connection closes, Wake is
  // signalled (Woken; not drained here), or TimeoutMs has passed (< 0: no
  // limit; returns false then); returns true at once when not connected. The
  // reading thread only; the library's own.
  KIV_LOCAL bool WaitForInput(TWakeHandle Wake, int TimeoutMs, bool& Woken);

  // Fired by Connect after connecting, and by Disconnect after closing, each on
  // the thread that called it. Set them before the client is used from more
  // than one thread.
  TNotifyEvent OnConnected;
  TNotifyEvent OnDisconnected;

 private:
  // The open socket; raises ENotConnected when there is none.
  KIV_LOCAL std::shared_ptr<Net::TStreamSocket> Socket() const;
  // Takes the socket out (null when there is none): not connected from here on.
  KIV_LOCAL std::shared_ptr<Net::TStreamSocket> Detach();
  // FSocket and FOpen together.
  KIV_LOCAL void SetSocketLocked(std::shared_ptr<Net::TStreamSocket> S) KIV_REQUIRES(FLock);

  mutable TMutex FLock;
  std::string FHost KIV_GUARDED_BY(FLock);
  int FPort KIV_GUARDED_BY(FLock) = 0;
  std::shared_ptr<Net::TStreamSocket> FSocket KIV_GUARDED_BY(FLock);  // null when closed
  // FSocket's object, written under FLock: a reader that holds a socket sees
  // without the lock whether it is still the connection's.
  std::atomic<const Net::TStreamSocket*> FOpen{nullptr};
  std::atomic<bool> FReadLnTimedOut{false};
};

}  // namespace KivTrans2
