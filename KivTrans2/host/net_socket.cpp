// The socket layer under the TCP and UDP components: line framing and output
// buffering over the platform's sockets.
#include "KivTrans2/host/net_socket.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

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

void ThrowSocketError(const std::string& What, Platform::TError Error) {
  throw ESocketError(What + ": " + Platform::ErrorText(Error));
}

TSocket OpenSocket(Platform::TSocketKind Kind, bool NonBlocking) {
  Platform::TError Error = 0;
  TSocket Socket = Platform::OpenSocket(Kind, NonBlocking, Error);
  if (Socket == Platform::kNoSocket) ThrowSocketError("Could not create a socket", Error);
  return Socket;
}

void CloseSocket(TSocket Socket) {
  if (Socket != Platform::kNoSocket) Platform::CloseSocket(Socket);
}

void SetStreamOptions(TSocket Socket) {
  Platform::SetNoDelay(Socket);
  SetKeepAlive(Socket);
}

void SetKeepAlive(TSocket Socket) {
  Platform::SetKeepAlive(Socket, kKeepAliveIdleS, kKeepAliveIntervalS, kKeepAliveProbes);
}

std::vector<TAddress> Resolve(const std::string& Host, int Port, Platform::TSocketKind Kind) {
  if (Port < 0 || Port > 65535)
    throw ESocketError("Port " + std::to_string(Port) + " is outside 0..65535");
  if (Host.empty()) throw ESocketError("No host given");
  std::vector<TAddress> Result;
  std::string Reason;
  if (!Platform::Resolve(Host, Kind, Result, Reason))
    throw ESocketError("Could not resolve host '" + Host + "': " + Reason);
  if (Result.empty()) throw ESocketError("Host '" + Host + "' has no IPv4 address");
  for (TAddress& Address : Result) Address.Port = Port;
  return Result;
}

std::string AddressText(const TAddress& Address) {
  return Platform::AddressText(Address.IP);
}

int AddressPort(const TAddress& Address) {
  return Address.Port;
}

int LocalPort(TSocket Socket) {
  TAddress Address;
  if (!Platform::LocalAddress(Socket, Address)) return 0;
  return Address.Port;
}

bool WaitReadable(TSocket Socket, int TimeoutMs) {
  auto Deadline = TClock::now() + std::chrono::milliseconds(TimeoutMs < 0 ? 0 : TimeoutMs);
  for (;;) {
    Platform::TPollItem Item{Socket, Platform::kReadable};
    bool Woken;
    Platform::TError Error = 0;
    if (Platform::Poll(&Item, 1, Platform::kNoWake, Woken, TimeoutMs < 0 ? -1 : MsLeft(Deadline),
                       Error))
      return true;
    if (Error == 0) return false;
    if (Platform::KindOf(Error) != Platform::TErrorKind::Interrupted)
      ThrowSocketError("Could not wait for data", Error);
  }
}

std::vector<bool> WaitAnyReadable(const std::vector<TSocket>& Sockets, TWakeHandle Wake) {
  std::vector<Platform::TPollItem> Items;
  for (TSocket S : Sockets) Items.push_back({S, Platform::kReadable});
  bool Woken = false;
  for (;;) {
    Platform::TError Error = 0;
    if (Platform::Poll(Items.data(), Items.size(), Wake, Woken, -1, Error)) break;
    if (Error != 0 && Platform::KindOf(Error) != Platform::TErrorKind::Interrupted)
      ThrowSocketError("Could not wait for sockets", Error);
  }
  std::vector<bool> Ready;
  for (const Platform::TPollItem& I : Items) Ready.push_back(I.Got != 0);
  Ready.push_back(Woken);
  return Ready;
}

// --- TWakePipe ------------------------------------------------------------------

TWakePipe::TWakePipe() {
  Platform::TError Error = 0;
  FWake = Platform::OpenWake(Error);
  if (FWake == Platform::kNoWake) ThrowSocketError("Could not create a wake", Error);
}

TWakePipe::~TWakePipe() {
  Platform::CloseWake(FWake);
}

void TWakePipe::Signal() {
  Platform::SignalWake(FWake);
}

void TWakePipe::Drain() {
  Platform::DrainWake(FWake);
}

// --- TStreamSocket --------------------------------------------------------------

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now().time_since_epoch())
      .count();
}

}  // namespace

TStreamSocket::TStreamSocket(TSocket Socket, TSending Sending, TReady Ready,
                             std::shared_ptr<TWakePipe> Wake)
    : FFd(Socket), FSending(Sending), FWake(std::move(Wake)) {
  // Lines leave when the caller flushes; Nagle would only hold the last segment
  // of a message back until the peer's delayed ACK. The probes matter only
  // once a thread waits on the peer, so they are set then
  // (KeepAliveBeforeWaiting): a client that connects to send a request at once
  // sends it without their system calls first.
  if (Ready != TReady::NonBlockingWithOptions) {
    Platform::SetNoDelay(FFd);
    FKeepAliveDue = true;
  }
  if (Ready == TReady::Nothing) Platform::SetNonBlocking(FFd);
  if (FSending == TSending::Background) {
    FReadBeforeWaiting = true;
    if (!FWake) {
      try {
        FWake = std::make_shared<TWakePipe>();
      } catch (...) {
        CloseSocket(FFd);
        throw;
      }
    }
  }
}

TStreamSocket::~TStreamSocket() {
  CloseSocket(FFd);
}

void TStreamSocket::ThrowClosed(const std::string& What, Platform::TError Error) {
  if (FSendTimedOut.load())
    throw ESendTimeout(What + ": the peer took no data for " + std::to_string(SendTimeout()) +
                       " ms; the connection was closed");
  if (FShutdown.load() || FClosing.load())
    throw EConnectionClosed(What + ": the connection was closed");
  if (Error == 0 || Platform::KindOf(Error) == Platform::TErrorKind::PeerGone) {
    FPeerClosed = true;
    throw EConnectionClosed(What + ": the peer closed the connection");
  }
  ThrowSocketError(What, Error);
}

void TStreamSocket::Signal() {
  // None on a blocking socket. The reading thread's own shutdown at the end
  // of a connection costs no system call this way.
  if (FWake && FWaiter.load() != std::this_thread::get_id()) FWake->Signal();
}

void TStreamSocket::DrainWake() {
  FWake->Drain();
}

void TStreamSocket::DropOutputLocked() {
  std::string().swap(FOut);
  FOutStart = 0;
  FUnsent = 0;
  FReaderKnows = false;
}

void TStreamSocket::WriteLine(const std::string& Line) {
  WriteLineParts({}, Line);
}

void TStreamSocket::WriteMarkedLine(char Marker, const std::string& Text) {
  WriteLineParts(std::string_view(&Marker, 1), Text);
}

void TStreamSocket::WriteLineParts(std::string_view Head, const std::string& Text) {
  TUniqueLock Lock(FWriteLock);
  if (FShutdown.load() || FClosing.load()) ThrowClosed("Could not write", 0);
  FOut.append(Head);
  FOut.append(Text);
  FOut.append("\r\n");
  FUnsent = FOut.size() - FOutStart;
  FUnsentBy = std::this_thread::get_id();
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
  // Nothing unsent: another thread's output still being written is that
  // thread's to flush, so the lock is not needed (a reading thread flushes
  // before every line it reads).
  if (FUnsent.load() == 0) return;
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
    Platform::TError Error = 0;
    std::ptrdiff_t N = Platform::Send(FFd, FOut.data() + FOutStart, Size, Error);
    if (N > 0) {
      FOutStart += static_cast<size_t>(N);
      Total += static_cast<size_t>(N);
      continue;
    }
    if (N == 0) Error = 0;
    const Platform::TErrorKind Kind = Platform::KindOf(Error);
    if (Kind == Platform::TErrorKind::Interrupted) continue;
    if (Kind == Platform::TErrorKind::WouldBlock) break;
    // The connection is broken: nothing of the output can go any more.
    if (Kind == Platform::TErrorKind::PeerGone) FPeerClosed = true;
    DropOutputLocked();
    const bool WasShut = FShutdown.load() || FClosing.load();
    Shutdown();
    if (WasShut) throw EConnectionClosed("Could not send: the connection was closed");
    if (FPeerClosed.load())
      throw EConnectionClosed("Could not send: the peer closed the connection");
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
    KeepAliveBeforeWaiting();
    Platform::TPollItem Item{FFd, Platform::kWritable};
    bool Woken;
    Platform::TError Error = 0;
    if (!Platform::Poll(&Item, 1, Platform::kNoWake, Woken, static_cast<int>(Left), Error) &&
        Error != 0 && Platform::KindOf(Error) != Platform::TErrorKind::Interrupted)
      ThrowSocketError("Could not wait to send", Error);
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
  bool Pending = false;
  int64_t LastProgress = 0;
  // Nothing handed to this thread and nothing it wrote itself waiting: no need
  // for the lock, which a writer may hold through its send (waiting for it
  // would cost this thread a sleep and the writer a wake). Output another
  // thread is still adding to is that writer's until it flushes; a writer that
  // hands output over from here on signals the wake, which ends the poll below.
  if (FReaderKnows.load() ||
      (FUnsent.load() != 0 && FUnsentBy.load() == std::this_thread::get_id())) {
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
  KeepAliveBeforeWaiting();
  FWaiter.store(std::this_thread::get_id());
  Platform::TPollItem Items[1 + kMaxAlsoWatched];
  Items[0] = {FFd, (WantInput ? Platform::kReadable : 0u) | (Pending ? Platform::kWritable : 0u)};
  size_t Count = 1;
  if (FAlsoWatch)
    for (TSocket S : *FAlsoWatch) Items[Count++] = {S, Platform::kReadable};
  bool Woken = false;
  Platform::TError Error = 0;
  if (!Platform::Poll(Items, Count, FWake->Handle(), Woken, Timeout, Error) && Error != 0) {
    if (Platform::KindOf(Error) == Platform::TErrorKind::Interrupted) return false;
    ThrowSocketError("Could not wait for the connection", Error);
  }
  if (Count > 1) NoticeAlsoWatched(Items, Count, Woken);
  const Platform::TPollItem& Item = Items[0];
  if (Woken) DrainWake();
  if (Pending) {
    TLockGuard Lock(FWriteLock);
    if ((Item.Got & (Platform::kWritable | Platform::kBroken)) != 0 && !FShutdown.load() &&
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
  return WantInput && (Item.Got & (Platform::kReadable | Platform::kBroken)) != 0;
}

void TStreamSocket::AlsoWatch(const std::vector<TSocket>* Sockets, std::function<void()> Ready) {
  if (Sockets && Sockets->size() > kMaxAlsoWatched)
    throw Exception("A connection can watch at most " + std::to_string(kMaxAlsoWatched) +
                    " other sockets");
  FAlsoWatch = Sockets;
  FAlsoReady = Sockets ? std::move(Ready) : nullptr;
  FAlsoDeferred = false;
}

void TStreamSocket::NoticeAlsoWatched(const Platform::TPollItem* Items, size_t Count, bool Woken) {
  bool Ready = false;
  for (size_t I = 1; I < Count; ++I) Ready = Ready || Items[I].Got != 0;
  if (!Ready) return;
  if ((Items[0].Got != 0 || Woken) && !std::exchange(FAlsoDeferred, true)) return;
  std::function<void()> Handler = std::move(FAlsoReady);
  FAlsoWatch = nullptr;
  FAlsoReady = nullptr;
  Handler();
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
        FReaderKnows = true;  // no writer flushes any more: this thread sends what is left
      }
      const int Limit = FHurried.load() ? std::min(kHurriedSendMs, SendTimeout()) : SendTimeout();
      WaitAndSend(false, -1, Limit);
    }
  } catch (const Exception&) {
    // Timed out or broken: the rest is lost with the connection.
  }
}

bool TStreamSocket::TakeBufferedLine(std::string& Line) {
  const size_t Max = MaxLineLength();
  size_t Lf = FIn.find('\n', FStart + FScanned);
  if (Lf == std::string::npos) {
    FScanned = FIn.size() - FStart;
    // Max bytes and a CR may still be waiting for their LF.
    if (FScanned > Max + 1) DropTooLong(Max);
    return false;
  }
  size_t End = Lf;
  if (End > FStart && FIn[End - 1] == '\r') --End;
  if (End - FStart > Max) DropTooLong(Max);
  const std::string_view Taken(FIn.data() + FStart, End - FStart);
  // Made afresh where it needs room: cheaper than growing the (usually empty,
  // moved-from) string.
  if (Line.capacity() >= Taken.size())
    Line.assign(Taken);
  else
    Line = std::string(Taken);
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

void TStreamSocket::DropTooLong(size_t Max) {
  // A peer must not make us buffer without end: drop what we have and close.
  FIn.clear();
  FStart = FScanned = 0;
  Shutdown();
  throw ELineTooLong("A received line is longer than " + std::to_string(Max) +
                     " bytes; the connection was closed");
}

bool TStreamSocket::ReadLine(std::string& Line, int TimeoutMs) {
  switch (ReadLineOrEnd(Line, TimeoutMs)) {
    case TReadOutcome::Line:
      return true;
    case TReadOutcome::TimedOut:
      return false;
    case TReadOutcome::PeerEnded:
      break;
  }
  throw EConnectionClosed("Could not read: the peer closed the connection");
}

TStreamSocket::TReadOutcome TStreamSocket::ReadLineOrEnd(std::string& Line, int TimeoutMs) {
  // The clock is read once this thread has to wait, not for every line.
  std::optional<int64_t> Deadline;
  auto Until = [&] {
    if (!Deadline) Deadline = NowMs() + TimeoutMs;
    return *Deadline;
  };
  char Chunk[64 * 1024];
  for (;;) {
    if (TakeBufferedLine(Line)) return TReadOutcome::Line;
    if (FSendTimedOut.load()) ThrowClosed("Could not read", 0);
    if (FShutdown.load() || FClosing.load())
      throw EConnectionClosed("Could not read: the connection was closed");
    if (FPeerClosed.load()) return TReadOutcome::PeerEnded;
    if (FSending == TSending::Background) {
      // The first read looks before it waits; nothing there, and it waits
      // in the next round.
      if (!std::exchange(FReadBeforeWaiting, false) &&
          !WaitAndSend(true, TimeoutMs < 0 ? -1 : Until(), SendTimeout())) {
        if (TimeoutMs >= 0 && NowMs() >= Until()) return TReadOutcome::TimedOut;
        continue;
      }
    } else if (!FInputSeen.exchange(false)) {
      KeepAliveBeforeWaiting();
      if (!WaitReadable(
              FFd, TimeoutMs < 0 ? -1 : static_cast<int>(std::max<int64_t>(Until() - NowMs(), 0))))
        return TReadOutcome::TimedOut;
    }
    Platform::TError Error = 0;
    std::ptrdiff_t N = Platform::Receive(FFd, Chunk, sizeof Chunk, Error);
    if (N > 0) {
      FIn.append(Chunk, static_cast<size_t>(N));
    } else if (N == 0) {
      FPeerClosed = true;  // the loop ends unless a whole line is buffered
    } else if (Platform::KindOf(Error) == Platform::TErrorKind::PeerGone) {
      FPeerClosed = true;
    } else if (Platform::KindOf(Error) != Platform::TErrorKind::Interrupted &&
               Platform::KindOf(Error) != Platform::TErrorKind::WouldBlock) {
      ThrowClosed("Could not read", Error);
    }
  }
}

bool TStreamSocket::WaitForInput(TWakeHandle Wake, int TimeoutMs, bool& Woken) {
  Woken = false;
  // Bytes already buffered are not looked at: another thread may be reading.
  if (FShutdown.load() || FClosing.load() || FPeerClosed.load()) return true;
  // The clock is read only for a wait with a time limit, and once per round.
  const int64_t Deadline = TimeoutMs < 0 ? 0 : NowMs() + TimeoutMs;
  KeepAliveBeforeWaiting();
  ++FInputWaits;
  struct TLeave {
    std::atomic<int>& Waits;
    ~TLeave() { --Waits; }
  } Leave{FInputWaits};
  for (int Left = TimeoutMs;;) {
    Platform::TPollItem Item{FFd, Platform::kReadable};
    Platform::TError Error = 0;
    if (Platform::Poll(&Item, 1, Wake, Woken, Left, Error)) {
      if ((Item.Got & Platform::kReadable) != 0) FInputSeen = true;
      return true;
    }
    // Failed: the read that follows reports it.
    if (Error != 0 && Platform::KindOf(Error) != Platform::TErrorKind::Interrupted) return true;
    if (Left < 0) continue;
    const int64_t Now = NowMs();
    if (Error == 0 && Now >= Deadline) return false;
    Left = static_cast<int>(std::max<int64_t>(Deadline - Now, 0));
  }
}

void TStreamSocket::KeepAliveBeforeWaiting() {
  if (FKeepAliveDue.load(std::memory_order_relaxed) && FKeepAliveDue.exchange(false))
    SetKeepAlive(FFd);
}

void TStreamSocket::Shutdown() {
  if (FShutdown.exchange(true)) return;
  Platform::ShutdownBoth(FFd);
  Signal();
}

bool TStreamSocket::ProbePeerClosed() {
  if (FPeerClosed.load()) return true;
  if (Platform::PeerHasClosed(FFd)) FPeerClosed = true;
  return FPeerClosed.load();
}

bool TStreamSocket::PeerClosedSoFar() {
  if (FPeerClosed.load()) return true;
  // A thread waiting for this socket's input right now would have been woken
  // by the peer's end: its wait says as much as the system would.
  if (FInputWaits.load() > 0) return false;
  return ProbePeerClosed();
}

}  // namespace KivTrans2::Net

namespace KivTrans2 {

// The same on every system, so it is written once here. By hand: inet_ntop
// formats through sprintf, which costs a server more than the accept whose
// peer it names.
std::string Platform::AddressText(uint32_t IP) {
  char Text[16];
  char* At = Text;
  for (int Shift = 24; Shift >= 0; Shift -= 8) {
    const unsigned Part = (IP >> Shift) & 0xFFu;
    if (Part >= 100) *At++ = static_cast<char>('0' + Part / 100);
    if (Part >= 10) *At++ = static_cast<char>('0' + Part / 10 % 10);
    *At++ = static_cast<char>('0' + Part % 10);
    if (Shift > 0) *At++ = '.';
  }
  return std::string(Text, At);
}

}  // namespace KivTrans2
