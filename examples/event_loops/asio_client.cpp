// A KivTrans2 client in an asio io_context.
//
//   asio_client PORT LINE...
//
// Sends the lines as one request to 127.0.0.1:PORT and prints the answer. The
// io_context waits on the library's wake descriptor through a
// posix::stream_descriptor and runs CheckSynchronize when it becomes readable.
//
// Ownership: a stream_descriptor closes its descriptor when it is destroyed,
// and MainThreadWakeFd() belongs to the library. So it is given a duplicate
// (dup), which it may close; the alternative is to call release() before the
// descriptor object goes, on every path.
#include <unistd.h>

#include <asio.hpp>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include <KivTrans2/KivTrans2.h>

using namespace KivTrans2;

int main(int argc, char** argv) {
  SetMainThread();  // the thread that runs the io_context receives the events
  if (argc < 3) {
    std::fprintf(stderr, "usage: asio_client PORT LINE...\n");
    return 2;
  }
  asio::io_context Io;
  asio::posix::stream_descriptor Wake(Io, ::dup(MainThreadWakeFd()));

  TOwnerComponent Form;
  auto* Connection = new TKivConnection(&Form);
  Connection->SetHost("127.0.0.1");
  Connection->SetPort(std::atoi(argv[1]));
  auto* Client = new TKivClient(&Form);
  Client->SetConnection(Connection);

  int Status = 1;
  bool Done = false;
  Client->OnRequest = [&](TKivClient* Sender) {
    for (int I = 2; I < argc; ++I) Sender->WriteLine(argv[I]);
  };
  Client->OnAnswer = [](TKivClient* Sender, bool&) {
    while (!Sender->IsEOF()) std::printf("answer: %s\n", Sender->ReadLine().c_str());
  };
  Client->OnTransEnd = [&](TKivClient*, bool Success) {
    Status = Success ? 0 : 1;
    Done = true;
  };

  // asio's reactor is edge-triggered: a wake that comes while no wait is
  // pending is not reported again. So the wait is armed again *before*
  // CheckSynchronize runs: whatever was queued until then runs now, whatever
  // comes later wakes the new wait.
  std::function<void()> Arm = [&] {
    Wake.async_wait(asio::posix::stream_descriptor::wait_read, [&](const asio::error_code& Ec) {
      if (Ec) return;  // cancelled
      if (!Done) Arm();
      CheckSynchronize(0);
      if (Done) Wake.cancel();
    });
  };
  Arm();

  // The application's own work goes on meanwhile.
  int Ticks = 0;
  asio::steady_timer Timer(Io);
  std::function<void()> Tick = [&] {
    Timer.expires_after(std::chrono::milliseconds(10));
    Timer.async_wait([&](const asio::error_code& Ec) {
      if (Ec || Done) return;
      ++Ticks;
      Tick();
    });
  };
  Tick();

  try {
    Client->Request();            // returns at once; the answer comes through Wake
  } catch (const Exception& E) {  // ETCPError: nothing listens on PORT
    std::fprintf(stderr, "request failed: %s\n", E.what());
    return 1;  // Wake closes its duplicate; the library's descriptor stays open
  }
  Io.run();  // returns when neither the wait nor the timer is pending
  std::printf("%s; %d timer ticks meanwhile\n", Status == 0 ? "answered" : "no answer", Ticks);
  return Status;
}
