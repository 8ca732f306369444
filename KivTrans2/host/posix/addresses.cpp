// Name resolution, address text, this machine's interfaces and names.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "KivTrans2/host/ip_watch.h"
#include "KivTrans2/host/platform.h"

namespace KivTrans2::Platform {

namespace {

// Gives the dotted text of an IPv4 socket address, or an empty string for a null address or
// another family, so an interface without a netmask or broadcast address gets empty fields.
std::string SockaddrText(const sockaddr* Address) {
  if (Address == nullptr || Address->sa_family != AF_INET) return "";
  return AddressText(ntohl(reinterpret_cast<const sockaddr_in*>(Address)->sin_addr.s_addr));
}

}  // namespace

bool Resolve(const std::string& Host, TSocketKind Kind, std::vector<TAddress>& Addresses,
             std::string& Reason) {
  // The hints limit the answers to IPv4 and one socket type, so an address is not listed once per
  // type.
  addrinfo Hints = {};
  Hints.ai_family = AF_INET;
  Hints.ai_socktype = Kind == TSocketKind::Stream ? SOCK_STREAM : SOCK_DGRAM;
  addrinfo* List = nullptr;
  int Rc = ::getaddrinfo(Host.c_str(), nullptr, &Hints, &List);
  if (Rc != 0) {
    // EAI_SYSTEM means the cause is in errno; every other code has its own text from gai_strerror.
    Reason = Rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(Rc);
    return false;
  }
  // Results are appended to what Addresses already holds; entries that are not IPv4, or are
  // shorter than a sockaddr_in, are skipped.
  for (addrinfo* I = List; I != nullptr; I = I->ai_next) {
    if (I->ai_family != AF_INET || I->ai_addrlen < sizeof(sockaddr_in)) continue;
    sockaddr_in In;
    std::memcpy(&In, I->ai_addr, sizeof In);
    Addresses.push_back({ntohl(In.sin_addr.s_addr), 0});
  }
  ::freeaddrinfo(List);
  return true;
}

bool ParseAddress(const std::string& Text, uint32_t& IP) {
  in_addr In;
  if (::inet_pton(AF_INET, Text.c_str(), &In) != 1) return false;
  IP = ntohl(In.s_addr);
  return true;
}

bool LocalInterfaces(std::vector<TInterfaceAddress>& Interfaces, TError& Error) {
  ifaddrs* List = nullptr;
  if (::getifaddrs(&List) != 0) {
    Error = errno;
    return false;
  }
  // Each IPv4 entry is kept whether it is up, down or loopback; the flags are recorded so the
  // caller can filter.
  for (ifaddrs* I = List; I != nullptr; I = I->ifa_next) {
    if (I->ifa_addr == nullptr || I->ifa_addr->sa_family != AF_INET) continue;
    TInterfaceAddress Entry;
    Entry.Name = I->ifa_name != nullptr ? I->ifa_name : "";
    Entry.Address = SockaddrText(I->ifa_addr);
    Entry.Netmask = SockaddrText(I->ifa_netmask);
    if ((I->ifa_flags & IFF_BROADCAST) != 0) Entry.Broadcast = SockaddrText(I->ifa_broadaddr);
    Entry.Up = (I->ifa_flags & IFF_UP) != 0;
    Entry.Loopback = (I->ifa_flags & IFF_LOOPBACK) != 0;
    Interfaces.push_back(Entry);
  }
  ::freeifaddrs(List);
  return true;
}

std::string HostName() {
  char Name[HOST_NAME_MAX + 1] = {};
  // One byte is held back and the buffer starts zeroed, so the name stays terminated even when
  // gethostname truncates it.
  if (::gethostname(Name, sizeof Name - 1) != 0) return "";
  return Name;
}

int ProcessId() {
  return static_cast<int>(::getpid());
}

}  // namespace KivTrans2::Platform
