// examples/hello/hello_client.cpp — sends one request, made of its arguments,
// to the server on this machine's PORT and prints the answer.
//
//   hello_client [PORT [LINE...]]       (default 2000 and "world")
#include <KivTrans2/KivTrans2.h>

#include <cstdio>
#include <cstdlib>

using namespace KivTrans2;

int main(int argc, char** argv) {
  // Where searches (SeekServer) and notifications would be broadcast: on this
  // machine only. This client names its server, so it sends neither.
  SetBroadcastTarget("127.255.255.255");

  const int Port = argc > 1 ? std::atoi(argv[1]) : 2000;
  TKivConnection Connection(nullptr);
  Connection.SetHost("127.0.0.1");
  Connection.SetPort(Port);
  TKivClient Client(nullptr);
  Client.SetConnection(&Connection);

  bool Done = false, Answered = false;
  Client.OnRequest = [&](TKivClient* C) {  // inside Request(): the request's lines
    if (argc <= 2) C->WriteLine("world");
    for (int I = 2; I < argc; ++I) C->WriteLine(argv[I]);
  };
  // These two run on this thread, inside CheckSynchronize.
  Client.OnAnswer = [](TKivClient* C, bool&) {
    while (!C->IsEOF()) std::printf("%s\n", C->ReadLine().c_str());
  };
  Client.OnTransEnd = [&](TKivClient*, bool Success) {
    Answered = Success;  // false: no answer within 8 s, or the connection was lost
    Done = true;
  };

  // Request() connects, sends and returns; the answer comes through the events.
  try {
    Client.Request();
  } catch (const ETCPError& E) {  // nothing listens there
    std::fprintf(stderr, "no server on 127.0.0.1:%d: %s\n", Port, E.what());
    return 5;
  }
  while (!Done) CheckSynchronize(1000);
  return Answered ? 0 : 1;
}
