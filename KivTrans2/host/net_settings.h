// host/net_settings.h — process-wide settings of the network layer. Public API.
//
// Every function here is thread safe. A setting applies from the next operation
// that reads it (the next broadcast, the next line read).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "KivTrans2/host/kiv_export.h"

namespace KivTrans2 {

// Where a UDP broadcast goes. Empty (the default) means DefaultBroadcastTargets()
// of the interfaces present at the moment of sending; any other value is one
// IPv4 address in dotted form that every broadcast is sent to instead, for
// example "127.255.255.255" to keep all traffic on loopback. Raises Exception
// when Target is neither empty nor an IPv4 address.
KIV_API void SetBroadcastTarget(const std::string& Target);
KIV_API std::string BroadcastTarget();

// The addresses a broadcast is sent to now, one datagram each.
KIV_API std::vector<std::string> BroadcastTargets();

// The longest line a TCP line read accepts, in bytes without the line end
// (default kDefaultMaxLineLength). A peer that sends more without a LF gets its
// connection closed and the read raises ELineTooLong. Raises Exception for 0.
constexpr size_t kDefaultMaxLineLength = 1024 * 1024;
KIV_API void SetMaxLineLength(size_t Bytes);
KIV_API size_t MaxLineLength();

// Limits on what a peer can make the library hold. Each has a default that no
// legitimate exchange comes near; each setter raises Exception for 0.
//
// A request received over TCP may hold at most MaxRequestEntries entries and
// MaxRequestBytes bytes of memory: each entry counts with its text (the line as
// stored, marker included) and kRequestEntryOverhead bytes for its own keeping.
// The entry that goes beyond drops the request (it is never answered) and
// closes its connection; the server goes on serving everyone else.
constexpr size_t kDefaultMaxRequestEntries = 1024 * 1024;
constexpr size_t kDefaultMaxRequestBytes = 16 * 1024 * 1024;
constexpr size_t kRequestEntryOverhead = 64;
KIV_API void SetMaxRequestEntries(size_t Entries);
KIV_API size_t MaxRequestEntries();
KIV_API void SetMaxRequestBytes(size_t Bytes);
KIV_API size_t MaxRequestBytes();

// What all the requests of one server that arrive or wait over TCP may hold
// together, counted as for MaxRequestBytes. The entry that would cross it drops
// its request and closes its connection. An answered request holds nothing.
constexpr size_t kDefaultMaxTotalRequestBytes = 256 * 1024 * 1024;
KIV_API void SetMaxTotalRequestBytes(size_t Bytes);
KIV_API size_t MaxTotalRequestBytes();

// A request that has begun ("@request") but not ended ("@end") and that
// receives no complete line for UnfinishedRequestTimeout milliseconds is
// dropped and its connection closed. Raises Exception below 1.
constexpr int kDefaultUnfinishedRequestTimeoutMs = 60 * 1000;
KIV_API void SetUnfinishedRequestTimeout(int Ms);
KIV_API int UnfinishedRequestTimeout();

// Sending over TCP never waits on the peer without end. A server writes its
// answers without blocking: what the connection cannot take at once is kept
// and sent by the connection's own thread. A server connection whose peer
// takes nothing of it for SendTimeout milliseconds (less than 64 KiB, unless
// all of it), or whose unsent output grows past MaxUnsentBytes, is closed (its
// answer is lost, as with any disconnect). A client whose request the server
// takes less than 1 MiB of for SendTimeout closes the connection and the
// request fails. SetSendTimeout raises Exception below
// 1, SetMaxUnsentBytes for 0.
constexpr int kDefaultSendTimeoutMs = 8000;
constexpr size_t kDefaultMaxUnsentBytes = 96 * 1024 * 1024;
KIV_API void SetSendTimeout(int Ms);
KIV_API int SendTimeout();
KIV_API void SetMaxUnsentBytes(size_t Bytes);
KIV_API size_t MaxUnsentBytes();

// A TCP connect that has not succeeded after ConnectTimeout milliseconds fails
// as a refused one does. Raises Exception below 1.
constexpr int kDefaultConnectTimeoutMs = 8000;
KIV_API void SetConnectTimeout(int Ms);
KIV_API int ConnectTimeout();

// Every accepted and connected TCP socket sends keepalive probes after
// kKeepAliveIdleS seconds without traffic, kKeepAliveIntervalS apart, and
// gives up after kKeepAliveProbes unanswered: a peer host that vanished is
// noticed within a minute.
constexpr int kKeepAliveIdleS = 30;
constexpr int kKeepAliveIntervalS = 5;
constexpr int kKeepAliveProbes = 6;

// A request file larger than MaxRequestFileSize bytes is deleted unread, and
// one holding more than MaxRequestEntries entries is deleted unserved.
constexpr size_t kDefaultMaxRequestFileSize = 16 * 1024 * 1024;
KIV_API void SetMaxRequestFileSize(size_t Bytes);
KIV_API size_t MaxRequestFileSize();

// The most TCP connections one server holds open at once. At the cap a new
// connection takes the place of the connection that has been idle longest
// (nothing queued, being answered or unsent, no request begun), which is
// closed; when there is none, of the one whose unfinished request has gone
// longest without a complete line. When neither exists the new connection is
// closed as soon as it is accepted, before any line is read.
constexpr size_t kDefaultMaxConnections = 4096;
KIV_API void SetMaxConnections(size_t Connections);
KIV_API size_t MaxConnections();

// An answer that a client receives may hold at most MaxAnswerEntries entries
// and MaxAnswerBytes bytes of entries (over TCP: the lines as stored; in FS
// mode: the answer file's size). Beyond either, or past MaxLineLength(), the
// exchange ends with OnTransEnd(Success = False) and, over TCP, the connection
// is closed; an oversized answer file is deleted.
constexpr size_t kDefaultMaxAnswerEntries = 4 * 1024 * 1024;
constexpr size_t kDefaultMaxAnswerBytes = 64 * 1024 * 1024;
KIV_API void SetMaxAnswerEntries(size_t Entries);
KIV_API size_t MaxAnswerEntries();
KIV_API void SetMaxAnswerBytes(size_t Bytes);
KIV_API size_t MaxAnswerBytes();

}  // namespace KivTrans2
