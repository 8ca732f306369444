// host/ip_watch.h — this machine's IPv4 addresses and host name. Internal to the library.
//
// Every function here is thread safe and asks the system afresh on each call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "KivTrans2/host/kiv_export.h"

namespace KivTrans2 {

// One IPv4 address of a network interface, addresses as dotted text.
struct TInterfaceAddress {
  std::string Name;       // interface name, "eth0"
  std::string Address;    // "192.168.1.20"
  std::string Netmask;    // "255.255.255.0"; empty when unknown
  std::string Broadcast;  // directed broadcast address; empty when the interface has none
  bool Up = false;
  bool Loopback = false;
};

// Every IPv4 address of every interface, in the order the system lists them.
// Raises ESocketError when the system cannot list them.
std::vector<TInterfaceAddress> LocalInterfaces();

// The address of the first interface that is up and not loopback, as text;
// "127.0.0.1" when there is none (or the list cannot be read).
std::string LocalIP();
// LocalIP's choice among Interfaces (the first that is up, not loopback and
// has an address; "127.0.0.1" when none is).
std::string PickLocalIP(const std::vector<TInterfaceAddress>& Interfaces);

// The machine's host name; empty when the system cannot tell.
std::string GetLocalName();

// The local-address lookup as an object, for components that own one.
// LocalIP is looked up at most once a second (a responder answers many
// searches in a burst); GetLocalName each time.
class TIPWatch {
 public:
  std::string LocalIP() const;
  std::string GetLocalName() const { return KivTrans2::GetLocalName(); }

 private:
  mutable std::string FLocalIP;     // the owning thread only
  mutable int64_t FLookedUpAt = 0;  // TickCountMs of the lookup; 0: never
};

// The directed broadcast address of every interface that is up and has one,
// each once, in the order of Interfaces; "255.255.255.255" alone when there is
// none. (The limited broadcast 255.255.255.255 leaves a host with several
// networks through one interface only, so it is the last resort.)
std::vector<std::string> DefaultBroadcastTargets(const std::vector<TInterfaceAddress>& Interfaces);

}  // namespace KivTrans2
