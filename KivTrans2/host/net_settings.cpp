// Process-wide settings of the network layer.
#include "KivTrans2/host/net_settings.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "KivTrans2/host/exceptions.h"
#include "KivTrans2/host/ip_watch.h"
#include "KivTrans2/host/platform.h"

namespace KivTrans2 {
namespace {

// Guards only the broadcast target string. The numeric settings are atomics, so any thread reads
// them without taking the lock.
std::mutex GSettingsLock;
std::string GBroadcastTarget;  // GUARDED_BY(GSettingsLock)
// Each atomic starts at its default from the header; every setter checks the new value before
// storing it.
std::atomic<size_t> GMaxLineLength{kDefaultMaxLineLength};
std::atomic<size_t> GMaxRequestEntries{kDefaultMaxRequestEntries};
std::atomic<size_t> GMaxRequestBytes{kDefaultMaxRequestBytes};
std::atomic<size_t> GMaxRequestFileSize{kDefaultMaxRequestFileSize};
std::atomic<size_t> GMaxConnections{kDefaultMaxConnections};
std::atomic<size_t> GMaxAnswerEntries{kDefaultMaxAnswerEntries};
std::atomic<size_t> GMaxAnswerBytes{kDefaultMaxAnswerBytes};
std::atomic<size_t> GMaxTotalRequestBytes{kDefaultMaxTotalRequestBytes};
std::atomic<size_t> GMaxUnsentBytes{kDefaultMaxUnsentBytes};
std::atomic<int> GUnfinishedRequestTimeout{kDefaultUnfinishedRequestTimeoutMs};
std::atomic<int> GSendTimeout{kDefaultSendTimeoutMs};
std::atomic<int> GConnectTimeout{kDefaultConnectTimeoutMs};

// Zero is refused and the old value stays. For example, SetMaxConnections(0) raises "The maximum
// number of connections must be at least 1".
void SetLimit(std::atomic<size_t>& Limit, size_t Value, const char* What) {
  if (Value == 0) throw Exception(std::string("The ") + What + " must be at least 1");
  Limit = Value;
}

void SetTimeout(std::atomic<int>& Timeout, int Ms, const char* What) {
  // Zero and negative values are both refused, with the old value kept.
  if (Ms < 1) throw Exception(std::string("The ") + What + " must be at least 1 ms");
  Timeout = Ms;
}

// Only whether ParseAddress accepts the text matters; the parsed address is discarded.
bool IsIPv4Text(const std::string& Text) {
  uint32_t Address;
  return Platform::ParseAddress(Text, Address);
}

}  // namespace

void SetBroadcastTarget(const std::string& Target) {
  // The check comes before the lock, so an invalid target raises and leaves the previous one in
  // place; an empty Target brings back the interface-derived default.
  if (!Target.empty() && !IsIPv4Text(Target))
    throw Exception("Broadcast target '" + Target + "' is not an IPv4 address");
  std::lock_guard<std::mutex> Lock(GSettingsLock);
  GBroadcastTarget = Target;
}

std::string BroadcastTarget() {
  // Returns a copy taken under the lock, so a later SetBroadcastTarget does not change what the
  // caller holds.
  std::lock_guard<std::mutex> Lock(GSettingsLock);
  return GBroadcastTarget;
}

std::vector<std::string> BroadcastTargets() {
  std::string Target = BroadcastTarget();
  // A set target replaces the interface list entirely: one datagram goes to it alone.
  if (!Target.empty()) return {Target};
  std::vector<TInterfaceAddress> Interfaces;
  try {
    // If listing fails, Interfaces stays empty and DefaultBroadcastTargets falls back to
    // 255.255.255.255.
    Interfaces = LocalInterfaces();
  } catch (const Exception&) {
    // No interface list: the last resort below.
  }
  return DefaultBroadcastTargets(Interfaces);
}

std::vector<std::string> DefaultBroadcastTargets(const std::vector<TInterfaceAddress>& Interfaces) {
  std::vector<std::string> Targets;
  for (const TInterfaceAddress& I : Interfaces) {
    // Skips interfaces that are down, have no broadcast address, or whose broadcast text is not an
    // IPv4 address.
    if (!I.Up || I.Broadcast.empty() || !IsIPv4Text(I.Broadcast)) continue;
    if (std::find(Targets.begin(), Targets.end(), I.Broadcast) == Targets.end())
      Targets.push_back(I.Broadcast);
  }
  if (Targets.empty()) Targets.push_back("255.255.255.255");
  return Targets;
}

void SetMaxLineLength(size_t Bytes) {
  // Makes the same non-zero check as SetLimit, written inline with its own message.
  if (Bytes == 0) throw Exception("The maximum line length must be at least 1");
  GMaxLineLength = Bytes;
}

size_t MaxLineLength() {
  return GMaxLineLength.load();
}

void SetMaxRequestEntries(size_t Entries) {
  SetLimit(GMaxRequestEntries, Entries, "maximum number of request entries");
}
size_t MaxRequestEntries() {
  return GMaxRequestEntries.load();
}

void SetMaxRequestBytes(size_t Bytes) {
  SetLimit(GMaxRequestBytes, Bytes, "maximum request size");
}
size_t MaxRequestBytes() {
  return GMaxRequestBytes.load();
}

void SetMaxRequestFileSize(size_t Bytes) {
  SetLimit(GMaxRequestFileSize, Bytes, "maximum request file size");
}
size_t MaxRequestFileSize() {
  return GMaxRequestFileSize.load();
}

void SetMaxConnections(size_t Connections) {
  SetLimit(GMaxConnections, Connections, "maximum number of connections");
}
size_t MaxConnections() {
  return GMaxConnections.load();
}

void SetMaxAnswerEntries(size_t Entries) {
  SetLimit(GMaxAnswerEntries, Entries, "maximum number of answer entries");
}
size_t MaxAnswerEntries() {
  return GMaxAnswerEntries.load();
}

void SetMaxAnswerBytes(size_t Bytes) {
  SetLimit(GMaxAnswerBytes, Bytes, "maximum answer size");
}
size_t MaxAnswerBytes() {
  return GMaxAnswerBytes.load();
}

void SetMaxTotalRequestBytes(size_t Bytes) {
  SetLimit(GMaxTotalRequestBytes, Bytes, "maximum size of all requests of a server");
}
size_t MaxTotalRequestBytes() {
  return GMaxTotalRequestBytes.load();
}

void SetMaxUnsentBytes(size_t Bytes) {
  SetLimit(GMaxUnsentBytes, Bytes, "maximum unsent output of a connection");
}
size_t MaxUnsentBytes() {
  return GMaxUnsentBytes.load();
}

void SetUnfinishedRequestTimeout(int Ms) {
  // Each timeout setter passes through SetTimeout, so values below 1 ms raise and leave the
  // current timeout unchanged.
  SetTimeout(GUnfinishedRequestTimeout, Ms, "unfinished request timeout");
}
int UnfinishedRequestTimeout() {
  return GUnfinishedRequestTimeout.load();
}

void SetSendTimeout(int Ms) {
  SetTimeout(GSendTimeout, Ms, "send timeout");
}
int SendTimeout() {
  return GSendTimeout.load();
}

void SetConnectTimeout(int Ms) {
  SetTimeout(GConnectTimeout, Ms, "connect timeout");
}
int ConnectTimeout() {
  return GConnectTimeout.load();
}

}  // namespace KivTrans2
