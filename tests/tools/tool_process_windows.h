// The tools' tests on Windows: a program runs through CreateProcess in a job
// object (which ends it and what it started with the test), its stdin, stdout
// and stderr on pipes. Windows programs end their lines with CR LF; the output
// is collected with each CR LF made LF, so that the tests compare the same text
// on both systems.
#pragma once

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace KivTrans2::Testing {

// One running program. Its stdin is a pipe (closed at once when Input is given
// and KeepStdinOpen is false); its stdout and stderr are collected by threads
// of this object. Ended, with everything it started, when destroyed.
class TToolProcess {
 public:
  TToolProcess(const std::string& Program, const std::vector<std::string>& Args,
               const std::string& Input = "", bool KeepStdinOpen = false) {
    HANDLE InRead = nullptr, OutWrite = nullptr, ErrWrite = nullptr;
    SECURITY_ATTRIBUTES Inherit = {sizeof Inherit, nullptr, TRUE};
    if (!::CreatePipe(&InRead, &FStdin, &Inherit, 1 << 16) ||
        !::CreatePipe(&FOutRead, &OutWrite, &Inherit, 1 << 16) ||
        !::CreatePipe(&FErrRead, &ErrWrite, &Inherit, 1 << 16))
      throw std::runtime_error("CreatePipe failed");
    for (HANDLE Own : {FStdin, FOutRead, FErrRead})
      ::SetHandleInformation(Own, HANDLE_FLAG_INHERIT, 0);
    std::string Command = QuoteArgument(Program);
    for (const std::string& A : Args) Command += " " + QuoteArgument(A);
    STARTUPINFOA Startup = {};
    Startup.cb = sizeof Startup;
    Startup.dwFlags = STARTF_USESTDHANDLES;
    Startup.hStdInput = InRead;
    Startup.hStdOutput = OutWrite;
    Startup.hStdError = ErrWrite;
    FJob = ::CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION Limits = {};
    Limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (FJob)
      ::SetInformationJobObject(FJob, JobObjectExtendedLimitInformation, &Limits, sizeof Limits);
    PROCESS_INFORMATION Info = {};
    const BOOL Ok = ::CreateProcessA(nullptr, Command.data(), nullptr, nullptr, TRUE,
                                     CREATE_SUSPENDED, nullptr, nullptr, &Startup, &Info);
    for (HANDLE Child : {InRead, OutWrite, ErrWrite}) ::CloseHandle(Child);
    if (!Ok) {
      for (HANDLE Own : {FStdin, FOutRead, FErrRead, FJob})
        if (Own) ::CloseHandle(Own);
      throw std::runtime_error("cannot start " + Program);
    }
    if (FJob) ::AssignProcessToJobObject(FJob, Info.hProcess);
    ::ResumeThread(Info.hThread);
    ::CloseHandle(Info.hThread);
    FProcess = Info.hProcess;
    FPid = Info.dwProcessId;
    for (size_t Done = 0; Done < Input.size();) {
      DWORD N = 0;
      if (!::WriteFile(FStdin, Input.data() + Done, static_cast<DWORD>(Input.size() - Done), &N,
                       nullptr))
        throw std::runtime_error("cannot write the program's input");
      Done += N;
    }
    if (!KeepStdinOpen) CloseStdin();
    FOutReader = std::thread([this] { ReadLoop(FOutRead, FOut); });
    FErrReader = std::thread([this] { ReadLoop(FErrRead, FErr); });
    FWaiter = std::thread([this] { WaitLoop(); });
  }

  ~TToolProcess() {
    if (Wait(0) == -1) ::TerminateProcess(FProcess, 137);
    FWaiter.join();
    // What the program started (an --exec command) may still hold its output:
    // closing the job ends it.
    if (FJob) ::CloseHandle(FJob);
    FOutReader.join();
    FErrReader.join();
    CloseStdin();
    ::CloseHandle(FOutRead);
    ::CloseHandle(FErrRead);
    ::CloseHandle(FProcess);
  }

  TToolProcess(const TToolProcess&) = delete;
  TToolProcess& operator=(const TToolProcess&) = delete;

  void CloseStdin() {
    if (FStdin != nullptr) ::CloseHandle(FStdin);
    FStdin = nullptr;
  }
  // Windows has no signals: the tool's stop channel (the named event its
  // stop handling waits on) asks it to stop as SIGINT and SIGTERM do; a
  // program without one is ended at once (exit status 128 + Sig).
  void Signal(int Sig) {
    const std::string Name = "Local\\kivtrans2-stop-" + std::to_string(FPid);
    HANDLE Stop = ::OpenEventA(EVENT_MODIFY_STATE, FALSE, Name.c_str());
    if (Stop != nullptr) {
      ::SetEvent(Stop);
      ::CloseHandle(Stop);
      return;
    }
    ::TerminateProcess(FProcess, static_cast<UINT>(128 + Sig));
  }

  // The POSIX harness describes a program that does not end from /proc; here
  // the failure message has its output only.
  std::string Describe() const { return ""; }

  std::string Out() const {
    std::lock_guard<std::mutex> Lock(FLock);
    return FOut;
  }
  std::string Err() const {
    std::lock_guard<std::mutex> Lock(FLock);
    return FErr;
  }

  bool WaitFor(const std::function<bool(const std::string& Out, const std::string& Err)>& Done,
               int TimeoutMs = 20000) const {
    std::unique_lock<std::mutex> Lock(FLock);
    return FChanged.wait_for(Lock, std::chrono::milliseconds(TimeoutMs),
                             [&] { return Done(FOut, FErr); });
  }
  bool WaitForOut(const std::string& Text, int TimeoutMs = 20000) const {
    return WaitFor(
        [&](const std::string& O, const std::string&) { return O.find(Text) != std::string::npos; },
        TimeoutMs);
  }
  bool WaitForErr(const std::string& Text, int TimeoutMs = 20000) const {
    return WaitFor(
        [&](const std::string&, const std::string& E) { return E.find(Text) != std::string::npos; },
        TimeoutMs);
  }
  bool WaitOutputEnd(int TimeoutMs = 20000) const {
    std::unique_lock<std::mutex> Lock(FLock);
    return FChanged.wait_for(Lock, std::chrono::milliseconds(TimeoutMs),
                             [&] { return FStreamsEnded == 2; });
  }
  int Wait(int TimeoutMs = 20000) const {
    std::unique_lock<std::mutex> Lock(FLock);
    if (!FChanged.wait_for(Lock, std::chrono::milliseconds(TimeoutMs), [&] { return FEnded; }))
      return -1;
    return FStatus;
  }

 private:
  // Reads one pipe to its end (every writer gone) into Into, CR LF made LF.
  void ReadLoop(HANDLE Pipe, std::string& Into) {
    bool HeldCr = false;  // a CR ended the last piece: the next may start with LF
    for (;;) {
      char Buffer[4096];
      DWORD N = 0;
      if (!::ReadFile(Pipe, Buffer, sizeof Buffer, &N, nullptr) || N == 0) break;
      std::string Piece = HeldCr ? "\r" : "";
      Piece.append(Buffer, N);
      HeldCr = Piece.back() == '\r';
      if (HeldCr) Piece.pop_back();
      std::string Text;
      for (size_t I = 0; I < Piece.size(); ++I)
        if (!(Piece[I] == '\r' && I + 1 < Piece.size() && Piece[I + 1] == '\n')) Text += Piece[I];
      {
        std::lock_guard<std::mutex> Lock(FLock);
        Into += Text;
      }
      FChanged.notify_all();
    }
    {
      std::lock_guard<std::mutex> Lock(FLock);
      if (HeldCr) Into += '\r';
      ++FStreamsEnded;
    }
    FChanged.notify_all();
  }

  void WaitLoop() {
    ::WaitForSingleObject(FProcess, INFINITE);
    DWORD Code = 0;
    ::GetExitCodeProcess(FProcess, &Code);
    {
      std::lock_guard<std::mutex> Lock(FLock);
      FEnded = true;
      FStatus = static_cast<int>(Code);
    }
    FChanged.notify_all();
  }

  HANDLE FProcess = nullptr, FJob = nullptr;
  DWORD FPid = 0;
  HANDLE FStdin = nullptr, FOutRead = nullptr, FErrRead = nullptr;
  std::thread FOutReader, FErrReader, FWaiter;
  mutable std::mutex FLock;
  mutable std::condition_variable FChanged;
  std::string FOut, FErr;  // GUARDED_BY(FLock)
  bool FEnded = false;     // GUARDED_BY(FLock)
  int FStreamsEnded = 0;   // GUARDED_BY(FLock): stdout and stderr read to their end
  int FStatus = -1;        // GUARDED_BY(FLock)
};

}  // namespace KivTrans2::Testing
