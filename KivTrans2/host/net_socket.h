// host/net_socket.h — the socket layer under the TCP and UDP components:
// address resolution, the system's errors turned into the network errors, a
// wake for threads blocked in a poll, and the line-buffered stream socket.
// Internal; only host/ includes it. The system calls are the platform's
// (host/platform.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include "KivTrans2/host/thread_annotations.h"

#include "KivTrans2/host/platform.h"

namespace KivTrans2::Net {

using Platform::TAddress;
using Platform::TSocket;

// Raises ESocketError with What and the system's text for Error.
[[noreturn]] void ThrowSocketError(const std::string& What, Platform::TError Error);

// A new IPv4 socket of Kind, not inherited by child processes. Raises
// ESocketError.
TSocket OpenSocket(Platform::TSocketKind Kind, bool NonBlocking = false);
void CloseSocket(TSocket Socket);  // quietly; Platform::kNoSocket is ignored
// No Nagle delay, and keepalive with the library's probe timing
// (host/net_settings.h). Failures are ignored.
void SetStreamOptions(TSocket Socket);
// Only the keepalive part of it.
void SetKeepAlive(TSocket Socket);

// Every IPv4 address of Host (a name or dotted text) with Port filled in, as
// the resolver lists them. Raises ESocketError when the name does not resolve
// or Port lies outside 0..65535.
std::vector<TAddress> Resolve(const std::string& Host, int Port, Platform::TSocketKind Kind);

std::string AddressText(const TAddress& Address);  // "127.0.0.1"
int AddressPort(const TAddress& Address);          // host order
int LocalPort(TSocket Socket);                     // the bound port, 0 when unknown

// Waits until Socket is readable or TimeoutMs has passed (< 0: no limit);
// interruptions are retried with the time that is left. Returns false on
// timeout.
bool WaitReadable(TSocket Socket, int TimeoutMs);

// Waits until one of Sockets is readable or Wake is signalled (no limit).
// Returns the readable flags, one per socket, and the wake's last.
std::vector<bool> WaitAnyReadable(const std::vector<TSocket>& Sockets, TWakeHandle Wake);

// A wake that a worker polls beside its sockets, so another thread can wake
// it out of its poll. Thread safe.
class TWakePipe {
 public:
  TWakePipe();  // raises ESocketError
  ~TWakePipe();
  TWakePipe(const TWakePipe&) = delete;
  TWakePipe& operator=(const TWakePipe&) = delete;
  TWakeHandle Handle() const { return FWake; }
  void Signal();  // stays signalled until drained
  void Drain();

 private:
  TWakeHandle FWake;
};

// A connected TCP socket carrying lines: text and CR LF out, LF-ended lines in.
// Shared (std::shared_ptr) by the component that owns it and every thread
// inside one of its calls, so the descriptor is closed only after the last call
// has left: Shutdown wakes blocked calls without closing, and the destructor
// closes. The descriptor is non-blocking; every wait is a poll.
//
// Sending comes in two kinds. A blocking socket (a client's) sends on the
// writer's thread and waits while the peer takes bytes; when it takes less than
// kBlockingProgressBytes in SendTimeout() the socket is shut down and
// ESendTimeout raised. A background socket (a server connection's) never
// makes a writer wait: what the peer cannot take at once stays in the
// socket's output, and the reading thread (the connection's own) sends it
// while it waits for input (ReadLine) and before the socket closes
// (FinishOutput). When the peer takes nothing of
// that output (less than kAutoFlushBytes, unless all of it) for SendTimeout(),
// or it grows past MaxUnsentBytes(), the socket is shut down.
class TStreamSocket {
 public:
  enum class TSending { Blocking, Background };
  // What the socket has already: the rest is done here.
  enum class TReady { Nothing, NonBlocking, NonBlockingWithOptions };
  // Takes the socket; makes it non-blocking, turns Nagle's delay off and
  // keepalive on (the library's probe timing, host/net_settings.h), as far as
  // Ready says it is not yet. Keepalive is turned on when a thread first waits
  // on the socket, not here. A background socket's reading thread polls Wake
  // beside it; a thread that reads one connection after another passes the
  // same wake to each (a signal left over from an earlier one only ends a wait
  // early), and without one the socket makes its own. Raises ESocketError (and
  // closes Socket) when that fails.
  TStreamSocket(TSocket Socket, TSending Sending, TReady Ready = TReady::Nothing,
                std::shared_ptr<TWakePipe> Wake = nullptr);
  ~TStreamSocket();
  TStreamSocket(const TStreamSocket&) = delete;
  TStreamSocket& operator=(const TStreamSocket&) = delete;

  // Appends Line and CR LF to the output; sends when kAutoFlushBytes are
  // waiting. Thread safe. Raises EConnectionClosed once the socket is shut
  // down or closing, ESendTimeout (blocking socket, and the socket is shut
  // down), ESocketError.
  void WriteLine(const std::string& Line);
  // WriteLine of Marker followed by Text.
  void WriteMarkedLine(char Marker, const std::string& Text);
  // Sends the output: a blocking socket until all has gone, a background one
  // what goes at once (the rest is left to the reading thread). Thread safe;
  // raises as WriteLine (the output is dropped then).
  void Flush();
  // Sends what can go without blocking and ignores every error; skipped while
  // another thread is sending. Thread safe.
  void FlushQuietly();
  // Unsent output is waiting (background socket). Thread safe.
  bool HasUnsentOutput() const { return FUnsent.load() != 0; }

  // Reads one line without its end (ends at LF, one CR before it dropped),
  // waiting at most TimeoutMs (< 0: no limit). Returns false when the time
  // passed; a partial line stays buffered for the next call. Raises
  // EConnectionClosed at the peer's end of stream, after Shutdown or
  // RequestClose, and when unsent output timed out or failed (background);
  // ELineTooLong (and shuts down) past MaxLineLength(), ESocketError.
  // One reading thread at a time.
  bool ReadLine(std::string& Line, int TimeoutMs);
  // As ReadLine, but the peer's end of stream (or reset) is an outcome, not
  // an exception: a server sees it once per connection, and raising costs
  // more than the rest of a short connection's reads.
  enum class TReadOutcome { Line, TimedOut, PeerEnded };
  TReadOutcome ReadLineOrEnd(std::string& Line, int TimeoutMs);
  // Takes one whole line that has been received already, as ReadLine would,
  // without waiting or reading the socket; false when none is buffered.
  // Raises ELineTooLong as ReadLine. One reading thread at a time.
  bool TakeBufferedLine(std::string& Line);
  // Waits until bytes arrive (what is buffered already does not count), the
  // peer closes, the socket is shut down, Wake is signalled (Woken; it is not
  // drained here), or TimeoutMs has passed (< 0: no limit; returns false
  // then). Reads nothing, so a thread that is not reading may wait too.
  bool WaitForInput(TWakeHandle Wake, int TimeoutMs, bool& Woken);

  // Background socket: reading ends (a ReadLine in progress wakes and raises,
  // writes raise) while the unsent output is still to be sent by
  // FinishOutput. Thread safe; idempotent.
  void RequestClose();
  // Background socket: FinishOutput gives up once the peer has taken no byte
  // for kHurriedSendMs (the server stops). Thread safe.
  void Hurry();
  // Background socket, on the reading thread at the end: sends the unsent
  // output until all has gone, the peer took no byte for SendTimeout() (or
  // kHurriedSendMs once hurried), or the socket was shut down.
  void FinishOutput();

  // Ends the connection both ways at once and wakes every call blocked on it;
  // unsent output is dropped. Thread safe; idempotent.
  void Shutdown();
  bool IsShutdown() const { return FShutdown.load(); }
  bool IsClosing() const { return FClosing.load() || FShutdown.load(); }
  // The peer's end of stream has been read (or a reset seen).
  bool PeerClosed() const { return FPeerClosed.load(); }
  // Asks the system without blocking whether the peer has closed; true when it
  // has (also records it). Thread safe.
  bool ProbePeerClosed();
  // The same, except while another thread waits in WaitForInput: the peer's
  // end would end that wait, so it stands for the look and the system is not
  // asked. A close that comes while the waiter is being woken is missed, as one
  // that comes just after a look would be. Thread safe.
  bool PeerClosedSoFar();

  TSocket Socket() const { return FFd; }
  // Background socket: up to kMaxAlsoWatched other sockets that the reading
  // thread watches for input while it waits on this one, and what it runs
  // (once, on that thread) when one of them has some; the watch then ends.
  // When this socket had news of its own in the same wait, that goes first
  // and Ready waits for the next wait, once: the news may be the
  // connection's end, after which nobody else need be woken. Null Sockets
  // ends the watch. Reading thread only.
  static constexpr size_t kMaxAlsoWatched = 4;
  void AlsoWatch(const std::vector<TSocket>* Sockets, std::function<void()> Ready);
  // What the reading thread's poll is woken with (background sockets).
  const std::shared_ptr<TWakePipe>& Wake() const { return FWake; }

  static constexpr size_t kAutoFlushBytes = 64 * 1024;
  // The most one send hands the system while holding the output lock.
  static constexpr size_t kSendChunkBytes = 1024 * 1024;
  static constexpr int kHurriedSendMs = 500;
  // What a peer must take to count as taking the output: a background
  // socket's peer kAutoFlushBytes (or all of it), a blocking one's this much,
  // since a peer that does not read still lets through what the system frees
  // by compacting its full receive queue, now and then.
  static constexpr size_t kBlockingProgressBytes = 1024 * 1024;

 private:
  // Sends without waiting; returns the bytes sent. On a failure the socket is
  // shut down, the output dropped, and EConnectionClosed / ESocketError
  // raised.
  size_t SendNowLocked() KIV_REQUIRES(FWriteLock);
  // WriteLine with the line in parts: Head (may be empty), then Text.
  void WriteLineParts(std::string_view Head, const std::string& Text);
  // Blocking socket: sends everything, waiting while the peer takes bytes.
  void SendAllLocked(TUniqueLock& Lock) KIV_REQUIRES(FWriteLock);
  // Background socket: after a writer's send, leaves the rest to the reading
  // thread (waking it when it does not know yet) or, past the cap, shuts down.
  void AfterBackgroundSendLocked() KIV_REQUIRES(FWriteLock);
  // Wakes the reading thread's poll. Not on that thread itself: it looks at
  // the socket's state afresh before each of its waits.
  void Signal();
  void DrainWake();  // reading thread
  // After a wait that watched other sockets: runs FAlsoReady when one of
  // them has input (see AlsoWatch). Reading thread.
  void NoticeAlsoWatched(const Platform::TPollItem* Items, size_t Count, bool Woken);
  // Sets the keepalive probes the first time a thread is about to wait on the
  // peer. Thread safe.
  void KeepAliveBeforeWaiting();
  void DropOutputLocked() KIV_REQUIRES(FWriteLock);
  [[noreturn]] void ThrowClosed(const std::string& What, Platform::TError Error);
  // Background socket, reading thread: one wait for input (WantInput) and for
  // room for the output, at most until Deadline (ms, < 0: none). Sends what
  // room allows; shuts down and raises when the output timed out. Returns
  // true when input may be there.
  bool WaitAndSend(bool WantInput, int64_t DeadlineMs, int SendLimitMs);
  // Drops the buffered input, shuts the socket down and raises ELineTooLong.
  [[noreturn]] void DropTooLong(size_t Max);

  const TSocket FFd;
  const TSending FSending;
  std::shared_ptr<TWakePipe> FWake;  // background sockets only
  // The thread that waits in WaitAndSend, the reading thread (none before its
  // first wait).
  std::atomic<std::thread::id> FWaiter{};
  std::atomic<bool> FShutdown{false};
  std::atomic<bool> FClosing{false};
  std::atomic<bool> FHurried{false};
  std::atomic<bool> FSendTimedOut{false};
  std::atomic<bool> FPeerClosed{false};
  std::atomic<size_t> FUnsent{0};  // FOut.size() - FOutStart, for readers without the lock
  // The thread that wrote last (under FWriteLock): unsent output of the reading
  // thread's own leaves before it waits; another writer's waits for its Flush.
  std::atomic<std::thread::id> FUnsentBy{};

  mutable TMutex FWriteLock;
  std::string FOut KIV_GUARDED_BY(FWriteLock);
  size_t FOutStart KIV_GUARDED_BY(FWriteLock) = 0;         // first unsent byte of FOut
  int64_t FLastProgressMs KIV_GUARDED_BY(FWriteLock) = 0;  // last progress, or output begun
  size_t FProgressBytes KIV_GUARDED_BY(FWriteLock) = 0;    // taken since FLastProgressMs
  int64_t FWaitingSinceMs KIV_GUARDED_BY(FWriteLock) = 0;  // blocking: first wait since progress
  int64_t FLastWaitMs KIV_GUARDED_BY(FWriteLock) = 0;      // blocking: end of the latest wait
  // The reading thread waits for room to send. Written under FWriteLock; the
  // reading thread also reads it without the lock (WaitAndSend's quick look).
  std::atomic<bool> FReaderKnows{false};

  // WaitForInput saw bytes to read: the next read takes them without waiting
  // first (blocking sockets).
  std::atomic<bool> FInputSeen{false};
  std::atomic<int> FInputWaits{0};         // threads inside WaitForInput
  std::atomic<bool> FKeepAliveDue{false};  // the probes are still to be set

  // Owned by the reading thread.
  // A background socket's first read looks before it waits: a client that
  // has just connected has usually sent its request already.
  bool FReadBeforeWaiting = false;
  // AlsoWatch's sockets and their handler, owned by the reading thread.
  const std::vector<TSocket>* FAlsoWatch = nullptr;
  std::function<void()> FAlsoReady;
  bool FAlsoDeferred = false;  // Ready waited once for this socket's own news
  std::string FIn;
  size_t FStart = 0;    // first unread byte of FIn
  size_t FScanned = 0;  // bytes of FIn from FStart known to hold no LF
};

}  // namespace KivTrans2::Net
