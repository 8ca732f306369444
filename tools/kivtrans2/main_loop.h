// tools/kivtrans2/main_loop.h — the tool's main thread: the loop that serves the
// library's main-thread calls, the stop signals, and whole-line log output.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace KivTrans2::Tool {

// While it lives, a stop request only ends RunMainLoop: SIGINT or SIGTERM on
// POSIX systems; on Windows Ctrl-C, Ctrl-Break, closing the console, or the
// event named StopEventName() being set (a stop channel for programs that
// cannot send console events). A second signal or console event then ends the
// process as usual. The destructor restores the previous handlers.
class TStopSignals {
 public:
  TStopSignals();
  ~TStopSignals();
  TStopSignals(const TStopSignals&) = delete;
  TStopSignals& operator=(const TStopSignals&) = delete;

 private:
  friend bool RunMainLoop(const std::function<bool()>& Done, const TStopSignals* Stop);
  // POSIX: the two ends of the pipe the signal handler writes into. Windows:
  // FRead is the stop event's handle.
  intptr_t FRead = -1;
  intptr_t FWrite = -1;
};

#ifdef _WIN32
// The name of the event that stops a `serve` of process ProcessId:
// "Local\kivtrans2-stop-PID".
std::string StopEventName(unsigned long ProcessId);
#endif

// Serves the library's main-thread calls (CheckSynchronize when its wake fd
// becomes readable) until Done() returns true, or, with Stop given, until a
// stop signal arrived. Returns false when stopped by a signal.
// REQUIRES: the library's main thread.
bool RunMainLoop(const std::function<bool()>& Done, const TStopSignals* Stop = nullptr);

// Writes Line and a line feed to stderr with one write, so that lines of
// several writers never interleave.
void WriteLogLine(const std::string& Line);

// Writes to a closed pipe (a reader that went away, an --exec command that did
// not read its input) then fail with EPIPE instead of ending the tool.
void IgnoreBrokenPipes();

}  // namespace KivTrans2::Tool
