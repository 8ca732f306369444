// A free port, found with POSIX sockets.
#include "free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <KivTrans2/KivTrans2.h>

namespace KivTrans2::Tool {

int FindFreePort() {
  for (int Attempt = 0; Attempt < 100; ++Attempt) {
    const int Tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int Udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int Port = 0;
    if (Tcp >= 0 && Udp >= 0) {
      sockaddr_in Address{};
      Address.sin_family = AF_INET;
      Address.sin_addr.s_addr = htonl(INADDR_ANY);
      socklen_t Size = sizeof Address;
      if (::bind(Tcp, reinterpret_cast<const sockaddr*>(&Address), sizeof Address) == 0 &&
          ::getsockname(Tcp, reinterpret_cast<sockaddr*>(&Address), &Size) == 0 &&
          ::bind(Udp, reinterpret_cast<const sockaddr*>(&Address), sizeof Address) == 0)
        Port = ntohs(Address.sin_port);
    }
    const int Error = errno;
    if (Tcp >= 0) ::close(Tcp);
    if (Udp >= 0) ::close(Udp);
    if (Tcp < 0 || Udp < 0)
      throw Exception(std::string("cannot open a socket: ") + std::strerror(Error));
    if (Port != 0) return Port;
  }
  throw Exception("found no port free for both TCP and UDP");
}

}  // namespace KivTrans2::Tool
