/*
 * Tests the network settings and interface helpers, mostly with hand-built interface lists so the
 * choices do not depend on this machine. DefaultBroadcastTargets yields one target per distinct
 * broadcast address of up interfaces, falling back to 255.255.255.255. The broadcast target
 * setting is validated before it replaces the current value, and the maximum line length refuses
 * zero. PickLocalIP picks the first usable address, and a last check compares LocalIP, TIPWatch
 * and GetLocalName against the real interfaces.
 */
#include "KivTrans2/host/net_settings.h"
#include "KivTrans2/host/ip_watch.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#undef SetPort
#undef DeleteFile
#undef FindResource
#undef RegisterClass
#else
#include <arpa/inet.h>
#endif

#include <algorithm>

#include "KivTrans2/host/exceptions.h"
#include "KivTrans2/host/ip_watch.h"

namespace KivTrans2 {
namespace {

using Texts = std::vector<std::string>;

TInterfaceAddress Iface(const std::string& Name, const std::string& Address,
                        const std::string& Broadcast, bool Up = true, bool Loopback = false) {
  TInterfaceAddress I;
  I.Name = Name;
  I.Address = Address;
  I.Netmask = "255.255.255.0";
  I.Broadcast = Broadcast;
  I.Up = Up;
  I.Loopback = Loopback;
  return I;
}

TEST(DefaultBroadcastTargetsTest, OneDatagramPerUpInterfaceWithABroadcastAddress) {
  const TInterfaceAddress Lo = Iface("lo", "127.0.0.1", "", true, true);
  const TInterfaceAddress Eth0 = Iface("eth0", "192.168.1.20", "192.168.1.255");
  const TInterfaceAddress Eth1 = Iface("eth1", "10.0.0.7", "10.0.0.255");
  const TInterfaceAddress Down = Iface("eth2", "172.16.0.3", "172.16.0.255", false);
  // The alias shares eth0's broadcast address, so that network gets only one datagram.
  const TInterfaceAddress Alias = Iface("eth0:1", "192.168.1.21", "192.168.1.255");
  const TInterfaceAddress PointToPoint = Iface("tun0", "10.8.0.2", "");
  struct {
    std::vector<TInterfaceAddress> Interfaces;
    Texts Expected;
  } Cases[] = {
      {{}, {"255.255.255.255"}},
      {{Lo}, {"255.255.255.255"}},
      {{Lo, PointToPoint}, {"255.255.255.255"}},
      {{Lo, Eth0}, {"192.168.1.255"}},
      {{Lo, Eth0, Eth1}, {"192.168.1.255", "10.0.0.255"}},  // multi-homed: each network
      {{Eth1, Down, Eth0}, {"10.0.0.255", "192.168.1.255"}},
      {{Eth0, Alias}, {"192.168.1.255"}},  // one network, one datagram
      {{Down}, {"255.255.255.255"}},
  };
  // The interface names are printed with a failure to identify the case.
  for (const auto& C : Cases) {
    Texts Names;
    for (const auto& I : C.Interfaces) Names.push_back(I.Name);
    EXPECT_EQ(DefaultBroadcastTargets(C.Interfaces), C.Expected) << ::testing::PrintToString(Names);
  }
}

TEST(BroadcastTargetTest, TheTestsSendOnlyToLoopbackAndTheSettingIsChecked) {
  // Set once by the tests' main; every broadcast of the suite goes here.
  EXPECT_EQ(BroadcastTargets(), Texts{"127.255.255.255"});
  // Both text that is not an address and an octet above 255 are refused with Exception.
  EXPECT_THROW(SetBroadcastTarget("not an address"), Exception);
  EXPECT_THROW(SetBroadcastTarget("300.1.1.1"), Exception);
  EXPECT_EQ(BroadcastTarget(), "127.255.255.255");  // a refused value changes nothing
  SetBroadcastTarget("127.0.0.255");
  EXPECT_EQ(BroadcastTargets(), Texts{"127.0.0.255"});
  // Restores the suite's loopback target so later tests still broadcast only to loopback.
  SetBroadcastTarget("127.255.255.255");
}

TEST(MaxLineLengthTest, DefaultsToOneMebibyteAndRefusesZero) {
  EXPECT_EQ(MaxLineLength(), 1024u * 1024u);
  // Zero is refused, and the limit stays at 1024 * 1024 = 1048576 bytes.
  EXPECT_THROW(SetMaxLineLength(0), Exception);
  EXPECT_EQ(MaxLineLength(), 1024u * 1024u);
}

TEST(IPWatchTest, LocalIPIsTheFirstUpNonLoopbackAddressOrLoopback) {
  // Name, address, netmask, broadcast, up, loopback.
  const TInterfaceAddress Lo{"lo", "127.0.0.1", "255.0.0.0", "", true, true};
  const TInterfaceAddress Eth0{"eth0",          "192.168.1.20", "255.255.255.0",
                               "192.168.1.255", true,           false};
  const TInterfaceAddress Eth1{"eth1", "10.0.0.5", "255.0.0.0", "10.255.255.255", true, false};
  const TInterfaceAddress Down{"eth2", "172.16.0.9", "255.255.0.0", "172.16.255.255", false, false};
  const TInterfaceAddress NoAddress{"tun0", "", "", "", true, false};
  struct {
    std::vector<TInterfaceAddress> Interfaces;
    const char* Picked;
  } Cases[] = {
      {{}, "127.0.0.1"},
      {{Lo}, "127.0.0.1"},
      {{Lo, Eth0}, "192.168.1.20"},
      {{Eth1, Lo, Eth0}, "10.0.0.5"},       // the system's order decides
      {{Lo, Down, Eth1}, "10.0.0.5"},       // an interface that is down is skipped
      {{NoAddress, Eth0}, "192.168.1.20"},  // so is one without an address
      {{Down}, "127.0.0.1"},
  };
  for (const auto& C : Cases) EXPECT_EQ(PickLocalIP(C.Interfaces), C.Picked);
  // This machine: an IPv4 address of its own, the same through the watch.
  const std::vector<TInterfaceAddress> Interfaces = LocalInterfaces();
  const std::string Mine = LocalIP();
  in_addr Parsed;
  // inet_pton returns 1 only for valid dotted IPv4 text, so this checks that LocalIP gives an IPv4
  // address.
  EXPECT_EQ(::inet_pton(AF_INET, Mine.c_str(), &Parsed), 1);
  // The real interface order depends on the machine, so the test only requires the fallback or one
  // of the listed addresses.
  EXPECT_TRUE(Mine == "127.0.0.1" ||
              std::any_of(Interfaces.begin(), Interfaces.end(),
                          [&](const TInterfaceAddress& I) { return I.Address == Mine; }));
  // A fresh TIPWatch must report the same address as the free function.
  EXPECT_EQ(TIPWatch().LocalIP(), Mine);
  EXPECT_FALSE(GetLocalName().empty());
  // Requires the test machine to list a loopback interface.
  EXPECT_TRUE(std::any_of(Interfaces.begin(), Interfaces.end(),
                          [](const TInterfaceAddress& I) { return I.Loopback; }));
}

}  // namespace
}  // namespace KivTrans2
