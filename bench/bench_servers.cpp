// The benchmark's server processes, started by the benchmark as children of its
// own ("<program> --child MODE ..."). Each prints "ready" once it serves and
// ends when its stdin closes.
//
//   raw PORT                       plain sockets, a connection on its accepting thread
//   kiv-peer PORT                  plain sockets speaking KivTrans2's conversation
//   zmq PORT                       ZeroMQ REP socket
//   nng PORT                       nng REP socket
//   floor PORT WAKE                the design floor (bench_floor.h); WAKE futex or eventfd
//   kiv-tcp PORT INTERVAL WAKE     TKivServer over TCP
//   kiv-fs DIR INTERVAL WAKE       TKivServer on a shared directory
//
// WAKE is 1 for WakeOnRequest.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <KivTrans2/KivTrans2.h>
#include "bench_floor.h"
#include "bench_support.h"

#ifdef KIVTRANS2_BENCH_ZMQ
#include <zmq.h>
#endif
#ifdef KIVTRANS2_BENCH_NNG
#include <nng/nng.h>
#include <nng/protocol/reqrep0/rep.h>
#endif

namespace KivTrans2::Bench {

namespace {

void Say(const std::string& Line) {
  std::printf("%s\n", Line.c_str());
  std::fflush(stdout);
}

std::string AnswerBytes() {
  std::string Out;
  for (int I = 0; I < kAnswerLines; ++I) Out += AnswerLine(I) + "\r\n";
  return Out;
}

// Listens on Port, serves every connection with Serve(Fd) on the thread that
// accepted it (the descriptor is closed after it), as the design floor's
// server does, says "ready", and ends the process when stdin closes.
int ServePlainConnections(int Port, std::function<void(int Fd)> Serve) {
  int Listener = ListenLoopback(Port);
  if (Listener < 0) {
    Say("error cannot listen");
    return 1;
  }
  ServeOnAcceptingThreads(Listener, [Serve = std::move(Serve)](int Fd) {
    Serve(Fd);
    ::close(Fd);
  });
  Say("ready");
  WaitForStdinEnd();
  _exit(0);  // the detached threads end with the process
}

// The floor: read five lines, write three, in as few system calls as the
// kernel allows.
int RunRawServer(int Port) {
  return ServePlainConnections(Port, [Answer = AnswerBytes()](int Fd) {
    std::string Buffer;
    while (ReadLines(Fd, Buffer, kRequestLines) && SendAll(Fd, Answer)) {
    }
  });
}

// A plain-socket server that speaks KivTrans2's TCP conversation: reads a
// request up to "@end", answers with one send.
int RunKivPeerServer(int Port) {
  std::string Body;
  for (int I = 0; I < kAnswerLines; ++I)
    Body += std::string(1, kDataLineMarker) + AnswerLine(I) + "\r\n";
  return ServePlainConnections(Port, [Body](int Fd) {
    std::string Buffer, Code = "0";
    for (;;) {
      if (!ReadLines(Fd, Buffer, 1, true)) break;
      size_t End = Buffer.find('\n');
      std::string Line = Buffer.substr(0, End);
      Buffer.erase(0, End + 1);
      if (!Line.empty() && Line.back() == '\r') Line.pop_back();
      if (Line.rfind("@cod ", 0) == 0) Code = Line.substr(5);
      if (Line != "@end") continue;
      if (!SendAll(Fd, "@answer\r\n@cod " + Code + "\r\n" + Body + "@end\r\n")) break;
    }
  });
}

#ifdef KIVTRANS2_BENCH_ZMQ
int RunZmqServer(int Port) {
  void* Context = zmq_ctx_new();
  void* Socket = zmq_socket(Context, ZMQ_REP);
  const std::string Endpoint = "tcp://127.0.0.1:" + std::to_string(Port);
  if (zmq_bind(Socket, Endpoint.c_str()) != 0) {
    Say(std::string("error ") + zmq_strerror(zmq_errno()));
    return 1;
  }
  const std::string Answer = AnswerBytes();
  Say("ready");
  std::vector<char> Buffer(64 * 1024);
  for (;;) {
    zmq_pollitem_t Items[2] = {{Socket, 0, ZMQ_POLLIN, 0}, {nullptr, 0, ZMQ_POLLIN, 0}};
    if (zmq_poll(Items, 2, -1) < 0) {
      if (zmq_errno() == EINTR) continue;
      break;
    }
    if (Items[1].revents & (ZMQ_POLLIN | ZMQ_POLLERR)) {  // a closed pipe reports an error
      char Byte;
      if (::read(0, &Byte, 1) <= 0) break;
    }
    if (Items[0].revents & ZMQ_POLLIN) {
      if (zmq_recv(Socket, Buffer.data(), Buffer.size(), 0) < 0) continue;
      zmq_send(Socket, Answer.data(), Answer.size(), 0);
    }
  }
  zmq_close(Socket);
  zmq_ctx_term(Context);
  return 0;
}
#endif

#ifdef KIVTRANS2_BENCH_NNG
int RunNngServer(int Port) {
  nng_socket Socket;
  if (int Rc = nng_rep0_open(&Socket); Rc != 0) {
    Say(std::string("error ") + nng_strerror(Rc));
    return 1;
  }
  const std::string Endpoint = "tcp://127.0.0.1:" + std::to_string(Port);
  if (int Rc = nng_listen(Socket, Endpoint.c_str(), nullptr, 0); Rc != 0) {
    Say(std::string("error ") + nng_strerror(Rc));
    return 1;
  }
  std::thread([] {
    WaitForStdinEnd();
    _exit(0);
  }).detach();
  const std::string Answer = AnswerBytes();
  Say("ready");
  std::vector<char> Buffer(64 * 1024);
  for (;;) {
    size_t Size = Buffer.size();
    if (nng_recv(Socket, Buffer.data(), &Size, 0) != 0) continue;
    nng_send(Socket, const_cast<char*>(Answer.data()), Answer.size(), 0);
  }
}
#endif

int RunKivServer(bool Tcp, const std::string& Where, uint32_t Interval, bool Wake) {
  TKivServer Server(nullptr);
  Server.SetName("BenchServer");
  if (Tcp) {
    Server.SetPort(std::stoi(Where));
    // Its own key, and it starts even if another server answers the search.
    Server.SetSeekKey("kivtrans2-bench-" + std::to_string(::getpid()));
    Server.SetSeekOtherTimeout(20);
    Server.OnOtherServerFound = [](TKivServer*, const auto&, bool& GiveUp) { GiveUp = false; };
  } else {
    Server.SetUseTCP(false);
    Server.SetServerDir(Where);
  }
  Server.SetInterval(Interval);
  Server.SetWakeOnRequest(Wake);
  // The answer's lines are made once, as the plain servers' answers are.
  std::vector<std::string> Answer;
  for (int I = 0; I < kAnswerLines; ++I) Answer.push_back(AnswerLine(I));
  Server.OnRequest = [&Answer](TKivServer*, TRequest* R) {
    while (!R->IsEOF()) R->ReadLine();
    for (const std::string& Line : Answer) R->WriteLine(Line);
  };
  try {
    if (!Server.Activate()) {
      Say("error the start was given up");
      return 1;
    }
  } catch (const std::exception& E) {
    Say(std::string("error ") + E.what());
    return 1;
  }
  std::atomic<bool> Quit{false};
  std::thread Watch([&] {
    WaitForStdinEnd();
    Quit = true;
  });
  Say("ready");
  while (!Quit) CheckSynchronize(20);
  Server.DeActivate();
  Watch.join();
  return 0;
}

}  // namespace

int RunChild(const std::vector<std::string>& Args) {
  try {
    const std::string Mode = Args.empty() ? "" : Args[0];
    if (Mode == "raw" && Args.size() == 2) return RunRawServer(std::stoi(Args[1]));
    if (Mode == "kiv-peer" && Args.size() == 2) return RunKivPeerServer(std::stoi(Args[1]));
#ifdef KIVTRANS2_BENCH_ZMQ
    if (Mode == "zmq" && Args.size() == 2) return RunZmqServer(std::stoi(Args[1]));
#endif
#ifdef KIVTRANS2_BENCH_NNG
    if (Mode == "nng" && Args.size() == 2) return RunNngServer(std::stoi(Args[1]));
#endif
    if (Mode == "floor" && Args.size() == 3 && ParseWake(Args[2]))
      return RunFloorServer(std::stoi(Args[1]), *ParseWake(Args[2]));
    if ((Mode == "kiv-tcp" || Mode == "kiv-fs") && Args.size() == 4)
      return RunKivServer(Mode == "kiv-tcp", Args[1], static_cast<uint32_t>(std::stoul(Args[2])),
                          Args[3] == "1");
    Say("error unknown child mode");
  } catch (const std::exception& E) {
    Say(std::string("error ") + E.what());
  }
  return 2;
}

}  // namespace KivTrans2::Bench
