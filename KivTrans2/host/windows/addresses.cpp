// Name resolution, address text, this machine's interfaces and names.
#include "KivTrans2/host/windows/windows_api.h"

#include <cstring>
#include <vector>

#include "KivTrans2/host/ip_watch.h"
#include "KivTrans2/host/platform.h"
#include "KivTrans2/host/windows/winsock_start.h"

namespace KivTrans2::Platform {

namespace {

// Converts a NUL-terminated wide string to UTF-8, giving "" for null or empty input. The size
// query counts the terminating NUL, so the string is made Length - 1 characters long, and the
// second call's NUL lands on the string's own terminator.
std::string Narrow(const wchar_t* Text) {
  if (Text == nullptr || *Text == 0) return "";
  int Length = ::WideCharToMultiByte(CP_UTF8, 0, Text, -1, nullptr, 0, nullptr, nullptr);
  // A Length of 0 means the conversion failed, and 1 means the text held only the NUL; both give
  // "".
  if (Length <= 1) return "";
  std::string Result(static_cast<size_t>(Length - 1), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, Text, -1, Result.data(), Length, nullptr, nullptr);
  return Result;
}

}  // namespace

// Appends every IPv4 address of Host to Addresses in host byte order, each with port 0, and leaves
// existing entries in place. Returns false with Reason when Winsock cannot start or the name does
// not resolve.
bool Resolve(const std::string& Host, TSocketKind Kind, std::vector<TAddress>& Addresses,
             std::string& Reason) {
  if (TError Error = EnsureWinsock()) {
    Reason = ErrorText(Error);
    return false;
  }
  addrinfo Hints = {};
  Hints.ai_family = AF_INET;
  // Fixing the socket type makes getaddrinfo return one entry per address instead of one per
  // socket type, so an address is not listed twice.
  Hints.ai_socktype = Kind == TSocketKind::Stream ? SOCK_STREAM : SOCK_DGRAM;
  addrinfo* List = nullptr;
  int Rc = ::getaddrinfo(Host.c_str(), nullptr, &Hints, &List);
  if (Rc != 0) {
    Reason = ErrorText(Rc);
    return false;
  }
  for (addrinfo* I = List; I != nullptr; I = I->ai_next) {
    if (I->ai_family != AF_INET || I->ai_addrlen < sizeof(sockaddr_in)) continue;
    sockaddr_in In;
    // The address is copied out rather than read through a cast pointer, so nothing depends on how
    // ai_addr is aligned.
    std::memcpy(&In, I->ai_addr, sizeof In);
    Addresses.push_back({ntohl(In.sin_addr.s_addr), 0});
  }
  ::freeaddrinfo(List);
  return true;
}

bool ParseAddress(const std::string& Text, uint32_t& IP) {
  // Four decimal parts of 0-255, as inet_pton takes them (no leading zeros).
  uint32_t Result = 0;
  size_t At = 0;
  for (int Part = 0; Part < 4; ++Part) {
    if (Part > 0) {
      if (At >= Text.size() || Text[At] != '.') return false;
      ++At;
    }
    const size_t Start = At;
    unsigned Value = 0;
    // Each part reads at most three digits, so "1234.1.1.1" stops after "123" and then fails for
    // lack of a '.'.
    while (At < Text.size() && Text[At] >= '0' && Text[At] <= '9' && At - Start < 3)
      Value = Value * 10 + static_cast<unsigned>(Text[At++] - '0');
    if (At == Start || Value > 255 || (At - Start > 1 && Text[Start] == '0')) return false;
    Result = (Result << 8) | Value;
  }
  if (At != Text.size()) return false;
  IP = Result;
  return true;
}

// Appends one entry per IPv4 unicast address of each adapter. When the buffer is too small, the
// call updates Size to what it needs and the loop retries, up to four times. If it still
// overflows, the overflow code is returned as the error. ERROR_NO_DATA means there are no adapters
// and counts as success with nothing added.
bool LocalInterfaces(std::vector<TInterfaceAddress>& Interfaces, TError& Error) {
  const ULONG Flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG Size = 16 * 1024;
  std::vector<unsigned char> Buffer;
  ULONG Rc;
  for (int Attempt = 0; Attempt < 4; ++Attempt) {
    Buffer.resize(Size);
    Rc = ::GetAdaptersAddresses(AF_INET, Flags, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(Buffer.data()), &Size);
    if (Rc != ERROR_BUFFER_OVERFLOW) break;
  }
  if (Rc == ERROR_NO_DATA) return true;
  if (Rc != NO_ERROR) {
    Error = static_cast<TError>(Rc);
    return false;
  }
  for (auto* A = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(Buffer.data()); A != nullptr;
       A = A->Next) {
    for (IP_ADAPTER_UNICAST_ADDRESS* U = A->FirstUnicastAddress; U != nullptr; U = U->Next) {
      const sockaddr* Address = U->Address.lpSockaddr;
      if (Address == nullptr || Address->sa_family != AF_INET) continue;
      const uint32_t IP = ntohl(reinterpret_cast<const sockaddr_in*>(Address)->sin_addr.s_addr);
      TInterfaceAddress Entry;
      Entry.Name = Narrow(A->FriendlyName);
      // When FriendlyName is empty, the adapter's narrow internal name stands in.
      if (Entry.Name.empty() && A->AdapterName != nullptr) Entry.Name = A->AdapterName;
      Entry.Address = AddressText(IP);
      Entry.Loopback = A->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
      Entry.Up = A->OperStatus == IfOperStatusUp;
      const unsigned Prefix = U->OnLinkPrefixLength;
      if (Prefix <= 32) {
        const uint32_t Mask = Prefix == 0 ? 0 : ~uint32_t{0} << (32 - Prefix);
        Entry.Netmask = AddressText(Mask);
        // Loopback, /31 and /32 get no broadcast. A prefix above 32 leaves both netmask and
        // broadcast empty.
        if (!Entry.Loopback && Prefix < 31) Entry.Broadcast = AddressText(IP | ~Mask);
      }
      Interfaces.push_back(Entry);
    }
  }
  return true;
}

std::string HostName() {
  wchar_t Name[256] = {};
  DWORD Size = sizeof Name / sizeof Name[0];
  // Returns the DNS host name without its domain, or "" when the call fails.
  if (!::GetComputerNameExW(ComputerNameDnsHostname, Name, &Size)) return "";
  return Narrow(Name);
}

int ProcessId() {
  return static_cast<int>(::GetCurrentProcessId());
}

}  // namespace KivTrans2::Platform
