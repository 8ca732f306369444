// A free port, found with Winsock.
#include "free_port.h"

#include <winsock2.h>

#include <string>

#include <KivTrans2/KivTrans2.h>

namespace KivTrans2::Tool {

int FindFreePort() {
  WSADATA Data;
  if (::WSAStartup(MAKEWORD(2, 2), &Data) != 0) throw Exception("cannot start Winsock");
  struct TCleanup {
    ~TCleanup() { ::WSACleanup(); }
  } Cleanup;
  for (int Attempt = 0; Attempt < 100; ++Attempt) {
    const SOCKET Tcp = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const SOCKET Udp = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    int Port = 0;
    if (Tcp != INVALID_SOCKET && Udp != INVALID_SOCKET) {
      // Without this Windows lets a second socket bind a port in use.
      BOOL Exclusive = TRUE;
      ::setsockopt(Tcp, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&Exclusive),
                   sizeof Exclusive);
      ::setsockopt(Udp, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&Exclusive),
                   sizeof Exclusive);
      sockaddr_in Address{};
      Address.sin_family = AF_INET;
      Address.sin_addr.s_addr = htonl(INADDR_ANY);
      int Size = sizeof Address;
      if (::bind(Tcp, reinterpret_cast<const sockaddr*>(&Address), sizeof Address) == 0 &&
          ::getsockname(Tcp, reinterpret_cast<sockaddr*>(&Address), &Size) == 0 &&
          ::bind(Udp, reinterpret_cast<const sockaddr*>(&Address), sizeof Address) == 0)
        Port = ntohs(Address.sin_port);
    }
    const int Error = ::WSAGetLastError();
    if (Tcp != INVALID_SOCKET) ::closesocket(Tcp);
    if (Udp != INVALID_SOCKET) ::closesocket(Udp);
    if (Tcp == INVALID_SOCKET || Udp == INVALID_SOCKET)
      throw Exception("cannot open a socket (error " + std::to_string(Error) + ")");
    if (Port != 0) return Port;
  }
  throw Exception("found no port free for both TCP and UDP");
}

}  // namespace KivTrans2::Tool
