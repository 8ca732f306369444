/*
 * Runs registered child routines inside a second copy of the test program and drives that copy
 * from the test. A routine is registered by name in a static map. TChildProcess spawns the program
 * again with --kiv-child=<Name> and the extra arguments, with the child's stdout on a pipe. The
 * copy's main passes control to RunChildIfAsked, which looks the name up and runs the routine. The
 * test then reads the lines the child prints, signals it and waits for its exit status; a child
 * that was not waited for is killed when its TChildProcess is destroyed.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace KivTrans2::Testing {

namespace {
// A function-local static, so registrations made by static initializers in other files find the
// map already built, whatever order those files initialize in.
std::map<std::string, TChildMain>& Children() {
  static std::map<std::string, TChildMain> M;
  return M;
}
constexpr char kFlag[] = "--kiv-child=";
}  // namespace

bool RegisterChild(const char* Name, TChildMain Main) {
  // A second registration under the same name replaces the first.
  Children()[Name] = Main;
  return true;
}

bool RunChildIfAsked(int argc, char** argv, int& Status) {
  // Only argv[1] is checked; sizeof kFlag - 1 leaves out the terminating zero, so only the prefix
  // is compared.
  if (argc < 2 || std::strncmp(argv[1], kFlag, sizeof kFlag - 1) != 0) return false;
  // A child never outlives the test that started it, even when that test is
  // killed before it can clean up.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::string Name = argv[1] + sizeof kFlag - 1;
  auto It = Children().find(Name);
  if (It == Children().end()) {
    // Status 99 when no routine is registered under that name; the result is still true, so main
    // does not go on to run the tests.
    Status = 99;
    return true;
  }
  // The routine sees only the arguments after the flag.
  std::vector<std::string> Args(argv + 2, argv + argc);
  Status = It->second(Args);
  return true;
}

TChildProcess::TChildProcess(const std::string& Name, const std::vector<std::string>& Args) {
  int Pipe[2];
  // O_CLOEXEC keeps both ends out of the child; the dup2 action below gives it the write end as fd
  // 1, and the duplicate does not carry that flag.
  if (::pipe2(Pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_adddup2(&Actions, Pipe[1], 1);
  // argv[0] holds the literal /proc/self/exe, while the file actually spawned is the resolved path
  // read below.
  std::vector<std::string> All{"/proc/self/exe", kFlag + Name};
  All.insert(All.end(), Args.begin(), Args.end());
  std::vector<char*> Argv;
  for (auto& A : All) Argv.push_back(A.data());
  Argv.push_back(nullptr);
  char Exe[4096];
  ssize_t N = ::readlink("/proc/self/exe", Exe, sizeof Exe - 1);
  if (N <= 0) throw std::runtime_error("readlink failed");
  // readlink does not terminate the text; one byte of Exe was kept free for this.
  Exe[N] = 0;
  int Rc = posix_spawn(&FPid, Exe, &Actions, nullptr, Argv.data(), environ);
  // After the spawn the parent closes its copy of the write end, so reads see end of file once the
  // child exits.
  posix_spawn_file_actions_destroy(&Actions);
  ::close(Pipe[1]);
  FOut = Pipe[0];
  if (Rc != 0) throw std::runtime_error("spawn failed");
}

TChildProcess::~TChildProcess() {
  // A child already reaped by Wait is left alone; otherwise it is killed and reaped, so no zombie
  // outlives the object.
  if (!FReaped) {
    ::kill(FPid, SIGKILL);
    ::waitpid(FPid, nullptr, 0);
  }
  ::close(FOut);
}

std::string TChildProcess::ReadLine(int TimeoutMs) {
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  for (;;) {
    // Whole lines already buffered are served before any read, and the rest stays for the next
    // call: with "a\nb" pending it returns "a" and keeps "b".
    size_t Lf = FPending.find('\n');
    if (Lf != std::string::npos) {
      std::string Line = FPending.substr(0, Lf);
      FPending.erase(0, Lf + 1);
      return Line;
    }
    auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    Deadline - std::chrono::steady_clock::now())
                    .count();
    if (Left <= 0) return "";
    struct pollfd P = {FOut, POLLIN, 0};
    // poll waits at most the time left; after a timeout the loop comes back, finds no time left
    // and returns empty.
    if (::poll(&P, 1, static_cast<int>(Left)) <= 0) continue;
    char Buffer[1024];
    ssize_t Got = ::read(FOut, Buffer, sizeof Buffer);
    // End of file (the child gone and the pipe closed) or a read error gives empty.
    if (Got <= 0) return "";
    FPending.append(Buffer, static_cast<size_t>(Got));
  }
}

void TChildProcess::Signal(int Sig) {
  ::kill(FPid, Sig);
}

int TChildProcess::Wait(int TimeoutMs) {
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  for (;;) {
    int Status = 0;
    // WNOHANG with a 5 ms sleep lets the deadline be checked between polls.
    pid_t R = ::waitpid(FPid, &Status, WNOHANG);
    if (R == FPid) {
      // Marked reaped so the destructor does not signal a pid that may since have been reused.
      FReaped = true;
      // Death by a signal maps to 128 + its number: SIGKILL (9) gives 137, the same code the
      // Windows version uses when it kills a child.
      return WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
    }
    // -1 on timeout; the child stays unreaped and is killed by the destructor.
    if (std::chrono::steady_clock::now() > Deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace KivTrans2::Testing
