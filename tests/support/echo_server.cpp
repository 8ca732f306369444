/*
 * Runs an echo server as a child copy of the test program and controls it from the test through a
 * "ready" line on its stdout and a stop file.
 */
#include "support/echo_server.h"

#include <cstdio>

#include "KivTrans2/host/files.h"
#include "KivTrans2/host/main_thread.h"
#include "KivTrans2/message/request.h"
#include "KivTrans2/server/kiv_server.h"
#include "support/net_support.h"

namespace KivTrans2::Testing {

// Args: port, interval, the folder of the stop file, the server directory
// (FS mode) or nothing (TCP mode).
KIV_TEST_CHILD(EchoServer) {
  const std::string StopFile = Args.at(2) + "/stop";
  TKivServer Server(nullptr);
  Server.SetPort(std::stoi(Args.at(0)));
  Server.SetInterval(static_cast<uint32_t>(std::stoul(Args.at(1))));
  Server.SetSeekOtherTimeout(50);
  // A fourth argument selects FS mode on that directory.
  if (Args.size() > 3) {
    Server.SetUseTCP(false);
    Server.SetServerDir(Args[3]);
  }
  Server.OnRequest = [](TKivServer*, TRequest* R) {
    while (!R->IsEOF()) R->WriteLine(R->ReadLine());
  };
  // Exit 3 when the server cannot start; the parent then never reads "ready".
  if (!Server.Activate()) return 3;
  // Flushed because stdout is a pipe, where output is not line-buffered; Ready waits for this
  // line.
  std::printf("ready\n");
  std::fflush(stdout);
  // The main thread is pumped so the server's work runs while the stop file is awaited; exit 4 if
  // it has not appeared within 600000 ms.
  if (!ProcessMessagesUntil([&] { return FileExists(StopFile); }, 600000)) return 4;
  Server.DeActivate();
  return 0;
}

TEchoServerProcess::TEchoServerProcess(bool UseTCP, const std::string& ServerDir, uint32_t Interval,
                                       int Port)
    : FPort(Port != 0 ? Port : FreePort()) {
  std::vector<std::string> Args{std::to_string(FPort), std::to_string(Interval), FControl.Path()};
  if (!UseTCP) Args.push_back(ServerDir);
  FChild = std::make_unique<TChildProcess>("EchoServer", Args);
}

TEchoServerProcess::~TEchoServerProcess() = default;

bool TEchoServerProcess::Ready() {
  return FChild->ReadLine() == "ready";
}

int TEchoServerProcess::Stop() {
  // Creates the stop file in the folder passed as Args[2]; Wait returns -1 if the child has not
  // ended within its default 10 s.
  FControl.Write("stop", "");
  return FChild->Wait();
}

}  // namespace KivTrans2::Testing
