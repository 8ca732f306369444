// host/platform.h — what an operating system provides to host/: sockets and
// their wake, the main thread's wake handle, threads (signal mask, timer
// precision, waiting on a word), files, directory listing and watching, local
// addresses and the host name, time. Internal; only host/ includes it.
//
// Everything here is implemented once per platform, file for file: the POSIX
// sources are in host/posix/ (a Windows twin goes to host/windows/, see
// docs/ARCHITECTURE.md). The portable logic above it (the main-thread queue,
// the connection workers, line framing, the UDP listener, text files) lives
// in host/*.cpp and reaches the system only through this header.
//
// The conventions: no function raises; a failure returns a sentinel and the
// system's error code (TError, 0: none) which KindOf() sorts for the caller
// and ErrorText() words. A call interrupted by a signal is retried inside,
// except where Interrupted is said to come back. Descriptors and handles are
// opaque values of the types below, chosen per platform without including any
// system header.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "KivTrans2/host/main_thread.h"

namespace KivTrans2 {
struct TInterfaceAddress;
}

namespace KivTrans2::Platform {

// --- handle types ----------------------------------------------------------------

#if defined(_WIN32)
using TSocket = std::uintptr_t;  // SOCKET
inline constexpr TSocket kNoSocket = ~static_cast<std::uintptr_t>(0);
using TFile = void*;  // HANDLE
inline const TFile kNoFile = reinterpret_cast<void*>(~static_cast<std::uintptr_t>(0));
#else
using TSocket = int;  // a descriptor
inline constexpr TSocket kNoSocket = -1;
using TFile = int;
inline constexpr TFile kNoFile = -1;
#endif
// A wake: one flag that a thread sets and another waits on beside sockets
// (TWakeHandle, host/main_thread.h, so that applications may wait on the main
// thread's one too).
using KivTrans2::TWakeHandle;
#if defined(_WIN32)
inline const TWakeHandle kNoWake = nullptr;
#else
inline constexpr TWakeHandle kNoWake = -1;
#endif

// --- errors ----------------------------------------------------------------------

using TError = int;  // errno, or the system's own code; 0: none

enum class TErrorKind {
  None,
  WouldBlock,   // nothing can be done without waiting
  Interrupted,  // a signal ended the call (only where a function says so)
  InProgress,   // a connect goes on in the background
  PeerGone,     // the peer reset or closed the connection
  Refused,      // a datagram was refused earlier (UDP), or a connect
  Unreachable,  // no route to the address, or the network is down
  NoResources,  // out of descriptors, buffers or memory
  TimedOut,
  Other,
};
TErrorKind KindOf(TError Error);
std::string ErrorText(TError Error);
TError TimedOutError();  // the code of a timed-out connect

// --- addresses -------------------------------------------------------------------

// An IPv4 address and port, both in host order.
struct TAddress {
  uint32_t IP = 0;  // 0: every interface
  int Port = 0;
};

// Every IPv4 address of Host (a name or dotted text) for Kind, in the order
// the resolver gives them (Port left 0). False with the resolver's reason.
enum class TSocketKind { Stream, Datagram };
bool Resolve(const std::string& Host, TSocketKind Kind, std::vector<TAddress>& Addresses,
             std::string& Reason);
// "127.0.0.1"; the same on every system (formatted in host/net_socket.cpp).
std::string AddressText(uint32_t IP);
bool ParseAddress(const std::string& Text, uint32_t& IP);  // dotted IPv4 text only

// This machine's IPv4 interfaces. False with Error when they cannot be listed.
bool LocalInterfaces(std::vector<TInterfaceAddress>& Interfaces, TError& Error);
std::string HostName();  // "" when unknown
int ProcessId();

// --- sockets ---------------------------------------------------------------------

// A new IPv4 socket, not inherited by child processes; kNoSocket and Error on
// failure.
TSocket OpenSocket(TSocketKind Kind, bool NonBlocking, TError& Error);
void CloseSocket(TSocket Socket);  // quietly; kNoSocket is ignored
void SetNonBlocking(TSocket Socket);
void SetReuseAddress(TSocket Socket);
TError SetBroadcast(TSocket Socket, bool Value);
// No Nagle delay. Failures are ignored.
void SetNoDelay(TSocket Socket);
// Keepalive probes after IdleS seconds idle, every IntervalS seconds, Probes
// times. Failures are ignored.
void SetKeepAlive(TSocket Socket, int IdleS, int IntervalS, int Probes);
// Asks for a receive buffer of Bytes, beyond the system's limit where the
// process may; returns what the socket has then (the system's figure).
int GrowReceiveBuffer(TSocket Socket, int Bytes);

TError Bind(TSocket Socket, const TAddress& Address);
TError Listen(TSocket Socket);
// An accepted connection (non-blocking, not inherited) and its peer's
// address, or kNoSocket and Error.
TSocket Accept(TSocket Listener, TAddress& Peer, TError& Error);
// Whether an accepted TCP socket starts with its listener's no-delay and
// keepalive options (Net::SetStreamOptions), so that setting them once on the
// listener serves every connection.
#if defined(__linux__)
inline constexpr bool kAcceptedKeepStreamOptions = true;
#else
inline constexpr bool kAcceptedKeepStreamOptions = false;
#endif
// Starts a connect on a non-blocking socket: 0 when connected at once, else
// the error (InProgress or Interrupted: wait until writable, then ask
// ConnectResult).
TError StartConnect(TSocket Socket, const TAddress& Address);
TError ConnectResult(TSocket Socket);
bool LocalAddress(TSocket Socket, TAddress& Address);

// Sends or receives what goes without waiting; never raises a signal. The
// count, 0 at the peer's end of stream (Receive), or -1 and Error (Interrupted
// comes back).
std::ptrdiff_t Send(TSocket Socket, const char* Data, size_t Size, TError& Error);
std::ptrdiff_t Receive(TSocket Socket, char* Data, size_t Size, TError& Error);
// One datagram; SendTo waits as the socket's mode says.
std::ptrdiff_t SendTo(TSocket Socket, const char* Data, size_t Size, const TAddress& To,
                      TError& Error);
std::ptrdiff_t ReceiveFrom(TSocket Socket, char* Data, size_t Size, TAddress& From, TError& Error);
// True when the peer has closed or the connection is broken; never waits.
bool PeerHasClosed(TSocket Socket);
// Ends the connection both ways; wakes every call blocked on it.
void ShutdownBoth(TSocket Socket);

// What a poll waits for and what it found.
enum : unsigned { kReadable = 1, kWritable = 2, kBroken = 4 };
struct TPollItem {
  TSocket Socket = kNoSocket;
  unsigned Want = 0;  // kReadable | kWritable
  unsigned Got = 0;   // set by Poll; kBroken: error or hang-up
};
// Waits until one of Items is ready, Wake (unless kNoWake) is signalled, or
// TimeoutMs has passed (< 0: no limit). Returns true when something is ready
// (Woken tells the wake); false on timeout, or with Error set on a failure
// (Interrupted comes back).
bool Poll(TPollItem* Items, size_t Count, TWakeHandle Wake, bool& Woken, int TimeoutMs,
          TError& Error);

// --- wakes -----------------------------------------------------------------------

// A wake, not signalled; kNoWake and Error on failure.
TWakeHandle OpenWake(TError& Error);
void CloseWake(TWakeHandle Wake);  // kNoWake is ignored
// Signalled stays signalled (and wakes every Poll on it) until drained.
// Thread safe.
void SignalWake(TWakeHandle Wake);
void DrainWake(TWakeHandle Wake);

// --- threads ---------------------------------------------------------------------

// Starts Body on a new thread that takes no signal meant for the process
// (SIGINT, SIGTERM, ... are left to the application's threads); faults still
// reach it. Raises std::system_error as std::thread does.
std::thread StartThread(std::function<void()> Body);
// Asks the system to end the calling thread's timed waits as close to their
// deadline as it can.
void SetPreciseTimedWaits();
// Sleeps while Word holds Expected, at most TimeoutNs (< 0: no limit); may
// return early. WakeWord wakes one thread sleeping on Word. Words are private
// to the process.
void WaitOnWord(std::atomic<uint32_t>& Word, uint32_t Expected, int64_t TimeoutNs);
void WakeWord(std::atomic<uint32_t>& Word);

// --- files -----------------------------------------------------------------------

// Opens FileName for reading, never waiting (a FIFO cannot stall the caller).
TFile FileOpenRead(const std::string& FileName, TError& Error);
// Creates FileName for writing, truncating it, or (Exclusive) failing when it
// exists.
TFile FileCreate(const std::string& FileName, bool Exclusive, TError& Error);
// Whether an open file is a regular file; false with Error when unknown.
bool FileIsRegular(TFile File, bool& Regular, TError& Error);
// Bytes read (0 at the end) or written, -1 and Error.
std::ptrdiff_t FileRead(TFile File, char* Data, size_t Size, TError& Error);
std::ptrdiff_t FileWrite(TFile File, const char* Data, size_t Size, TError& Error);
TError FileClose(TFile File);  // the handle is gone either way

struct TPathInfo {
  bool Directory = false;
  bool Regular = false;
  int64_t Size = 0;
  int64_t ModTimeNs = 0;  // since the epoch
};
// False when Path does not exist (or cannot be examined). Links are followed.
bool PathInfo(const std::string& Path, TPathInfo& Info);
// Also true for a dangling link.
bool PathExists(const std::string& Path);
bool RemoveFile(const std::string& FileName);
bool RenamePath(const std::string& OldName, const std::string& NewName);  // replaces
bool MakeDir(const std::string& Path);
bool RemoveDir(const std::string& Path);
// Names of Dir's entries (without "." and ".."), in the directory's order;
// empty when Dir cannot be read.
std::vector<std::string> ListDirectory(const std::string& Dir);
// Name against a mask with the wildcards '*' and '?' (and the system's other
// pattern rules).
bool MatchesMask(const std::string& Name, const std::string& Mask, bool IgnoreCase);

// Dir lies on a file system that reports changes made anywhere: a local disk
// or memory, not a network or user-space one.
bool IsLocalFileSystem(const std::string& Dir);
// The modification time (ns) as the file system has it now, past any client
// cache; nullopt when the file cannot be opened.
std::optional<int64_t> FreshModificationTime(const std::string& FileName);
// Sets the modification time to now, creating an empty file when missing.
bool TouchFile(const std::string& FileName);
// Renames OldName to NewName only when NewName does not exist, on every file
// system (network shares included).
enum class TRenameResult { Renamed, TargetExists, Failed };
TRenameResult RenameNoReplace(const std::string& OldName, const std::string& NewName);

// --- directory watch -------------------------------------------------------------

// A watch on one directory's entries (created, renamed in or out, written and
// closed, removed). Opaque; one waiting thread at a time.
struct TDirWatcher;
// Null when Dir cannot be watched.
TDirWatcher* OpenDirWatch(const std::string& Dir);
void CloseDirWatch(TDirWatcher* Watcher);  // null is ignored
// Waits until a change, Wake (drained here), or TimeoutMs. Without a Watcher
// waits for Wake only. Returns false once the watch has ended (the directory
// was removed or moved): the caller polls from then on.
bool WaitDirChange(TDirWatcher* Watcher, TWakeHandle Wake, int TimeoutMs);

// --- time ------------------------------------------------------------------------

// The local time's offset from UTC, in seconds, at UnixSeconds.
int64_t UtcOffsetSeconds(int64_t UnixSeconds);

}  // namespace KivTrans2::Platform
