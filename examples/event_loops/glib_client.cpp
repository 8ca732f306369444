// A KivTrans2 client in a GLib main loop.
//
//   glib_client PORT LINE...
//
// Sends the lines as one request to 127.0.0.1:PORT and prints the answer. The
// loop watches the library's wake descriptor with g_unix_fd_add and runs
// CheckSynchronize when it becomes readable; the client's events then run here,
// on the loop's thread, between the loop's own timers.
#include <glib-unix.h>
#include <glib.h>

#include <cstdio>
#include <cstdlib>

#include <KivTrans2/KivTrans2.h>

using namespace KivTrans2;

namespace {

// Readable while the library has calls queued for this thread. The descriptor
// stays the library's: the source only watches it and never closes it.
gboolean OnWake(gint /*Fd*/, GIOCondition /*Condition*/, gpointer /*Data*/) {
  CheckSynchronize(0);  // runs OnAnswer and OnTransEnd, and drains the descriptor
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  SetMainThread();  // the thread that runs the loop receives the events
  if (argc < 3) {
    std::fprintf(stderr, "usage: glib_client PORT LINE...\n");
    return 2;
  }
  GMainLoop* Loop = g_main_loop_new(nullptr, FALSE);
  const guint WakeSource = g_unix_fd_add(MainThreadWakeFd(), G_IO_IN, OnWake, nullptr);

  TOwnerComponent Form;  // owns the connection and the client
  auto* Connection = new TKivConnection(&Form);
  Connection->SetHost("127.0.0.1");
  Connection->SetPort(std::atoi(argv[1]));
  auto* Client = new TKivClient(&Form);
  Client->SetConnection(Connection);

  int Status = 1;
  int Ticks = 0;
  Client->OnRequest = [&](TKivClient* Sender) {
    for (int I = 2; I < argc; ++I) Sender->WriteLine(argv[I]);
  };
  Client->OnAnswer = [](TKivClient* Sender, bool&) {
    while (!Sender->IsEOF()) std::printf("answer: %s\n", Sender->ReadLine().c_str());
  };
  Client->OnTransEnd = [&](TKivClient*, bool Success) {
    Status = Success ? 0 : 1;
    g_main_loop_quit(Loop);
  };

  // The application's own work: a timer that the answer's arrival does not hold up.
  g_timeout_add(
      10,
      [](gpointer Count) -> gboolean {
        ++*static_cast<int*>(Count);
        return G_SOURCE_CONTINUE;
      },
      &Ticks);

  try {
    Client->Request();            // returns at once; the answer comes through OnWake
  } catch (const Exception& E) {  // ETCPError: nothing listens on PORT
    std::fprintf(stderr, "request failed: %s\n", E.what());
    g_source_remove(WakeSource);
    g_main_loop_unref(Loop);
    return 1;
  }
  g_main_loop_run(Loop);
  std::printf("%s; %d timer ticks meanwhile\n", Status == 0 ? "answered" : "no answer", Ticks);
  g_source_remove(WakeSource);
  g_main_loop_unref(Loop);
  return Status;
}
