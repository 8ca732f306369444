// This machine's IPv4 addresses and host name.
#include "KivTrans2/host/ip_watch.h"

#include "KivTrans2/host/net_errors.h"
#include "KivTrans2/host/platform.h"
#include "KivTrans2/host/sysutils.h"

namespace KivTrans2 {

std::vector<TInterfaceAddress> LocalInterfaces() {
  std::vector<TInterfaceAddress> Result;
  Platform::TError Error = 0;
  if (!Platform::LocalInterfaces(Result, Error))
    throw ESocketError("Could not list the network interfaces: " + Platform::ErrorText(Error));
  return Result;
}

std::string LocalIP() {
  try {
    for (const TInterfaceAddress& I : LocalInterfaces())
      if (I.Up && !I.Loopback && !I.Address.empty()) return I.Address;
  } catch (const ESocketError&) {
    // No list: fall back to loopback like a machine without a network.
  }
  return "127.0.0.1";
}

std::string GetLocalName() {
  return Platform::HostName();
}

std::string TIPWatch::LocalIP() const {
  const int64_t Now = TickCountMs();
  if (FLookedUpAt == 0 || Now - FLookedUpAt >= 1000) {
    FLocalIP = KivTrans2::LocalIP();
    FLookedUpAt = Now;
  }
  return FLocalIP;
}

}  // namespace KivTrans2
