// The tool's main thread on Windows: the main loop, the stop channel (console
// control events and a named event) and log output.
#include "main_loop.h"

#include <windows.h>

#include <atomic>
#include <string>

#include <KivTrans2/KivTrans2.h>

namespace KivTrans2::Tool {

namespace {

// The live TStopSignals' event, for the console control handler.
std::atomic<HANDLE> gStopEvent{nullptr};
std::atomic<bool> gStopAsked{false};

// Runs on a thread of its own that the system starts. The first event sets
// the stop event; a second one is left to the next handler, which ends the
// process.
BOOL WINAPI OnConsoleControl(DWORD Event) {
  HANDLE Stop = gStopEvent.load();
  if (Stop == nullptr || gStopAsked.exchange(true)) return FALSE;
  ::SetEvent(Stop);
  // Closing the console ends the process when the handler returns: give the
  // main loop time to stop the server first.
  if (Event == CTRL_CLOSE_EVENT) ::Sleep(5000);
  return TRUE;
}

std::string LastError(const char* What) {
  return std::string(What) + " failed (error " + std::to_string(::GetLastError()) + ")";
}

}  // namespace

std::string StopEventName(unsigned long ProcessId) {
  return "Local\\kivtrans2-stop-" + std::to_string(ProcessId);
}

TStopSignals::TStopSignals() {
  const std::string Name = StopEventName(::GetCurrentProcessId());
  HANDLE Event = ::CreateEventA(nullptr, TRUE, FALSE, Name.c_str());
  if (Event == nullptr) throw Exception(LastError("CreateEvent"));
  FRead = reinterpret_cast<intptr_t>(Event);
  gStopAsked = false;
  gStopEvent = Event;
  ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

TStopSignals::~TStopSignals() {
  ::SetConsoleCtrlHandler(OnConsoleControl, FALSE);
  gStopEvent = nullptr;
  ::CloseHandle(reinterpret_cast<HANDLE>(FRead));
}

bool RunMainLoop(const std::function<bool()>& Done, const TStopSignals* Stop) {
  for (;;) {
    if (Done()) return true;
    HANDLE Handles[2] = {reinterpret_cast<HANDLE>(MainThreadWakeFd()),
                         Stop ? reinterpret_cast<HANDLE>(Stop->FRead) : nullptr};
    const DWORD Count = Stop ? 2 : 1;
    const DWORD Result = ::WaitForMultipleObjects(Count, Handles, FALSE, INFINITE);
    if (Result == WAIT_FAILED) throw Exception(LastError("WaitForMultipleObjects"));
    if (Stop && Result == WAIT_OBJECT_0 + 1) return false;
    CheckSynchronize(0);
  }
}

void WriteLogLine(const std::string& Line) {
  const std::string Whole = Line + "\r\n";
  HANDLE Err = ::GetStdHandle(STD_ERROR_HANDLE);
  size_t Done = 0;
  while (Done < Whole.size()) {
    DWORD N = 0;
    if (!::WriteFile(Err, Whole.data() + Done, static_cast<DWORD>(Whole.size() - Done), &N,
                     nullptr) ||
        N == 0)
      return;  // nowhere to log to
    Done += N;
  }
}

// Windows has no SIGPIPE: a write to a closed pipe fails with an error.
void IgnoreBrokenPipes() {}

}  // namespace KivTrans2::Tool
