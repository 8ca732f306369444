// examples/hello/hello_server.cpp — answers every request with "hello, " and
// each of its lines, until Ctrl-C (SIGINT) or SIGTERM.
//
//   hello_server [PORT]       (default 2000)
#include <KivTrans2/KivTrans2.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

using namespace KivTrans2;

static volatile std::sig_atomic_t Stopping = 0;

int main(int argc, char** argv) {
  // Where UDP broadcasts go. The server broadcasts once at start, to ask whether
  // a server with its key already runs on this machine, and it answers clients
  // that search for it. 127.255.255.255 keeps this on this machine; without
  // this line they go to the broadcast address of every network interface.
  SetBroadcastTarget("127.255.255.255");

  TKivServer Server(nullptr);
  Server.SetPort(argc > 1 ? std::atoi(argv[1]) : 2000);  // TCP, and UDP for discovery
  // Runs on this thread, inside CheckSynchronize, one request at a time.
  Server.OnRequest = [](TKivServer*, TRequest* Request) {
    while (!Request->IsEOF()) Request->WriteLine("hello, " + Request->ReadLine());
  };

  try {
    if (!Server.Activate()) {  // listens on every interface
      std::fprintf(stderr, "another server with this key runs on this machine\n");
      return 3;
    }
  } catch (const Exception& E) {  // the TCP or UDP port is taken
    std::fprintf(stderr, "cannot serve port %d: %s\n", Server.Port(), E.what());
    return 1;
  }
  std::printf("serving port %d; Ctrl-C stops\n", Server.Port());
  std::fflush(stdout);

  std::signal(SIGINT, [](int) { Stopping = 1; });
  std::signal(SIGTERM, [](int) { Stopping = 1; });
  while (!Stopping) CheckSynchronize(100);  // runs the library's events, waits up to 100 ms
  Server.DeActivate();                      // answers what is still queued
  std::printf("stopped\n");
}
