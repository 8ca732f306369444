// Child processes on Windows: CreateProcess with the child's stdout on a pipe,
// in a job object that ends it with the test (or the test program).
#include <windows.h>

#include <chrono>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

#include "support/child_process.h"

namespace KivTrans2::Testing {

namespace {
// A function-local static, so registrations from other files' static initializers find the map
// already built.
std::map<std::string, TChildMain>& Children() {
  static std::map<std::string, TChildMain> M;
  return M;
}
constexpr char kFlag[] = "--kiv-child=";

}  // namespace

bool RegisterChild(const char* Name, TChildMain Main) {
  Children()[Name] = Main;
  return true;
}

bool RunChildIfAsked(int argc, char** argv, int& Status) {
  if (argc < 2 || std::strncmp(argv[1], kFlag, sizeof kFlag - 1) != 0) return false;
  // Unlike the POSIX version, nothing here ties the child's life to its parent; the job object set
  // up by TChildProcess does that.
  std::string Name = argv[1] + sizeof kFlag - 1;
  auto It = Children().find(Name);
  if (It == Children().end()) {
    Status = 99;
    return true;
  }
  std::vector<std::string> Args(argv + 2, argv + argc);
  Status = It->second(Args);
  return true;
}

TChildProcess::TChildProcess(const std::string& Name, const std::vector<std::string>& Args) {
  // Both pipe ends are created inheritable, and the read end is then made non-inheritable, so only
  // the write end reaches the child.
  SECURITY_ATTRIBUTES Inherit = {sizeof Inherit, nullptr, TRUE};
  HANDLE Read = nullptr, Write = nullptr;
  if (!::CreatePipe(&Read, &Write, &Inherit, 0)) throw std::runtime_error("CreatePipe failed");
  ::SetHandleInformation(Read, HANDLE_FLAG_INHERIT, 0);
  char Exe[MAX_PATH + 1] = {};
  ::GetModuleFileNameA(nullptr, Exe, MAX_PATH);
  // The program path and each argument are quoted so the child's run time splits them back into
  // the same argv.
  std::string Command = QuoteArgument(Exe) + " " + kFlag + Name;
  for (const std::string& A : Args) Command += " " + QuoteArgument(A);
  STARTUPINFOA Startup = {};
  Startup.cb = sizeof Startup;
  Startup.dwFlags = STARTF_USESTDHANDLES;
  // Only stdout is redirected; stdin and stderr stay this process's own.
  Startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  Startup.hStdOutput = Write;
  Startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION Info = {};
  HANDLE Job = ::CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION Limits = {};
  // KILL_ON_JOB_CLOSE ends the child when the last job handle closes, whether in the destructor or
  // when this program ends. If no job could be made, the child runs without one.
  Limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (Job)
    ::SetInformationJobObject(Job, JobObjectExtendedLimitInformation, &Limits, sizeof Limits);
  // The child starts suspended so it is in the job before it runs any code; handle inheritance
  // passes it the pipe's write end.
  const BOOL Ok = ::CreateProcessA(nullptr, Command.data(), nullptr, nullptr, TRUE,
                                   CREATE_SUSPENDED, nullptr, nullptr, &Startup, &Info);
  ::CloseHandle(Write);
  // The parent's write end was closed just above, so the read end reports the pipe broken once the
  // child exits.
  if (!Ok) {
    ::CloseHandle(Read);
    if (Job) ::CloseHandle(Job);
    throw std::runtime_error("CreateProcess failed");
  }
  // The child is resumed only after it has been assigned to the job.
  if (Job) ::AssignProcessToJobObject(Job, Info.hProcess);
  ::ResumeThread(Info.hThread);
  ::CloseHandle(Info.hThread);
  FProcess = Info.hProcess;
  FJob = Job;
  FOut = Read;
}

TChildProcess::~TChildProcess() {
  // 137 matches what the POSIX version reports for SIGKILL; the wait is capped at 10 s.
  if (!FReaped) {
    ::TerminateProcess(FProcess, 137);
    ::WaitForSingleObject(FProcess, 10000);
  }
  ::CloseHandle(FProcess);
  if (FJob) ::CloseHandle(FJob);
  ::CloseHandle(FOut);
}

std::string TChildProcess::ReadLine(int TimeoutMs) {
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  for (;;) {
    size_t Lf = FPending.find('\n');
    if (Lf != std::string::npos) {
      std::string Line = FPending.substr(0, Lf);
      FPending.erase(0, Lf + 1);
      // Text-mode output ends lines with \r\n; dropping the \r gives the same lines as on POSIX.
      if (!Line.empty() && Line.back() == '\r') Line.pop_back();
      return Line;
    }
    // Checked before looking at the pipe, so a zero timeout still returns lines already buffered
    // but reads nothing new.
    if (std::chrono::steady_clock::now() >= Deadline) return "";
    // An anonymous pipe cannot be waited on: look, then read what is there.
    DWORD Available = 0;
    // Fails once the child has exited and the pipe is broken, which gives empty.
    if (!::PeekNamedPipe(FOut, nullptr, 0, nullptr, &Available, nullptr)) return "";
    if (Available == 0) {
      // Polls every 2 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    char Buffer[1024];
    DWORD Got = 0;
    // Reading no more than is available keeps ReadFile from blocking past the deadline.
    if (!::ReadFile(FOut, Buffer, Available < sizeof Buffer ? Available : sizeof Buffer, &Got,
                    nullptr) ||
        Got == 0)
      return "";
    FPending.append(Buffer, Got);
  }
}

// Exit code 128 + Sig, e.g. 143 for SIGTERM (15), so Wait reports the same code the POSIX version
// gives for a child killed by that signal.
void TChildProcess::Signal(int Sig) {
  ::TerminateProcess(FProcess, static_cast<UINT>(128 + Sig));
}

int TChildProcess::Wait(int TimeoutMs) {
  // A negative timeout does not wait at all; anything but the process having ended (timeout or
  // failure) gives -1.
  if (::WaitForSingleObject(FProcess, static_cast<DWORD>(TimeoutMs < 0 ? 0 : TimeoutMs)) !=
      WAIT_OBJECT_0)
    return -1;
  DWORD Code = 0;
  ::GetExitCodeProcess(FProcess, &Code);
  // Marked reaped so the destructor no longer terminates it.
  FReaped = true;
  return static_cast<int>(Code);
}

std::string QuoteArgument(const std::string& Arg) {
  // Plain words pass unquoted; an empty argument is quoted as "" so it is not lost.
  if (!Arg.empty() && Arg.find_first_of(" \t\"") == std::string::npos) return Arg;
  std::string Out = "\"";
  size_t Backslashes = 0;
  for (char C : Arg) {
    if (C == '\\') {
      ++Backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and one more escapes the quote, so x\"y becomes
    // "x\\\"y"; backslashes elsewhere are kept as they are.
    if (C == '"')
      Out.append(Backslashes * 2 + 1, '\\');
    else
      Out.append(Backslashes, '\\');
    Backslashes = 0;
    Out += C;
  }
  Out.append(Backslashes * 2, '\\');
  return Out + "\"";
}

}  // namespace KivTrans2::Testing
