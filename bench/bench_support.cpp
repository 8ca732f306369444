// The benchmark's shared helpers: payload, child processes, plain sockets,
// statistics and machine facts.
#include "bench_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

// Passed to posix_spawn as the child's environment, so each server child starts with the
// benchmark's own environment.
extern char** environ;

namespace KivTrans2::Bench {

namespace {

// Grows the text with '.' to exactly kLineBytes, or cuts it to that length, so every request and
// answer line has the same size whatever its index.
std::string Padded(std::string Text) {
  Text.resize(kLineBytes, '.');
  return Text;
}

std::string SelfPath() {
  char Buffer[4096];
  // readlink does not add a terminating nul, so the length it returns is used to build the string;
  // one byte is kept free in the buffer.
  ssize_t N = ::readlink("/proc/self/exe", Buffer, sizeof Buffer - 1);
  if (N <= 0) throw std::runtime_error("cannot find the benchmark's own executable");
  return std::string(Buffer, static_cast<size_t>(N));
}

sockaddr_in Loopback(int Port) {
  sockaddr_in A = {};
  A.sin_family = AF_INET;
  A.sin_port = htons(static_cast<uint16_t>(Port));
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return A;
}

// Binding to port 0 lets the kernel choose a port, which getsockname reports back through
// BoundPort; the socket is closed again at once, so only the port number is kept.
bool BindsFree(int Type, int Port, int& BoundPort) {
  int Fd = ::socket(AF_INET, Type | SOCK_CLOEXEC, 0);
  if (Fd < 0) return false;
  sockaddr_in A = Loopback(Port);
  bool Ok = ::bind(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0;
  if (Ok) {
    socklen_t L = sizeof A;
    ::getsockname(Fd, reinterpret_cast<sockaddr*>(&A), &L);
    BoundPort = ntohs(A.sin_port);
  }
  ::close(Fd);
  return Ok;
}

}  // namespace

std::string RequestLine(int Index) {
  return Padded("request line " + std::to_string(Index) + " ");
}
std::string AnswerLine(int Index) {
  return Padded("answer line " + std::to_string(Index) + " ");
}

double MicrosSince(TClock::time_point Start) {
  return std::chrono::duration<double, std::micro>(TClock::now() - Start).count();
}

// Counts the calling thread's voluntary and involuntary context switches; 0 when getrusage fails.
long ThreadSwitches() {
  rusage Usage{};
  if (::getrusage(RUSAGE_THREAD, &Usage) != 0) return 0;
  return Usage.ru_nvcsw + Usage.ru_nivcsw;
}

// --- Child processes ----------------------------------------------------------------

TChild::TChild(const std::vector<std::string>& Args) {
  // In becomes the child's stdin and Out its stdout. Both pipes close on exec, but the dup2 copies
  // made for descriptors 0 and 1 do not, so only those two ends reach the child.
  int In[2], Out[2];
  if (::pipe2(In, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(Out, O_CLOEXEC) != 0) {
    ::close(In[0]);
    ::close(In[1]);
    throw std::runtime_error("pipe failed");
  }
  const std::string Self = SelfPath();
  std::vector<std::string> All{Self, "--child"};
  All.insert(All.end(), Args.begin(), Args.end());
  std::vector<char*> Argv;
  for (std::string& A : All) Argv.push_back(A.data());
  Argv.push_back(nullptr);
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_adddup2(&Actions, In[0], 0);
  posix_spawn_file_actions_adddup2(&Actions, Out[1], 1);
  int Rc = ::posix_spawn(&FPid, Self.c_str(), &Actions, nullptr, Argv.data(), environ);
  posix_spawn_file_actions_destroy(&Actions);
  ::close(In[0]);
  ::close(Out[1]);
  // The child's ends are closed above so that closing FIn gives the child end-of-file on stdin,
  // which ends it, and the child's exit gives end-of-file on FOut.
  FIn = In[1];
  FOut = Out[0];
  // FPid is cleared first so Stop only closes the two pipe ends and waits for no process.
  if (Rc != 0) {
    FPid = -1;
    Stop();
    throw std::runtime_error("cannot start the server process");
  }
}

TChild::~TChild() {
  Stop();
}

// Returns the next line without its '\n', keeping any bytes after it in FPending for later calls.
// Returns "" on timeout, on a poll error, or after end-of-file with no full line left, which
// cannot be told apart from an empty line.
std::string TChild::ReadLine(int TimeoutMs) {
  auto Deadline = TClock::now() + std::chrono::milliseconds(TimeoutMs);
  for (;;) {
    size_t End = FPending.find('\n');
    if (End != std::string::npos) {
      std::string Line = FPending.substr(0, End);
      FPending.erase(0, End + 1);
      return Line;
    }
    // FOut is -1 once end-of-file was seen, so only the lines already buffered can still be
    // returned.
    if (FOut < 0) return "";
    auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TClock::now());
    if (Left.count() <= 0) return "";
    pollfd P = {FOut, POLLIN, 0};
    int Rc = ::poll(&P, 1, static_cast<int>(Left.count()));
    // After EINTR the loop goes round again, and the time left is worked out anew from the same
    // deadline.
    if (Rc < 0 && errno == EINTR) continue;
    if (Rc <= 0) return "";
    char Buffer[4096];
    ssize_t N = ::read(FOut, Buffer, sizeof Buffer);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) {
      ::close(FOut);
      FOut = -1;
      continue;
    }
    FPending.append(Buffer, static_cast<size_t>(N));
  }
}

// Closing the child's stdin is what asks a server child to end. It is then polled every 2 ms for
// up to 5 seconds and killed with SIGKILL after that. The fields are reset to -1, so a second
// call, as from the destructor, does nothing.
void TChild::Stop() {
  if (FIn >= 0) ::close(FIn);
  FIn = -1;
  if (FPid > 0) {
    auto Deadline = TClock::now() + std::chrono::seconds(5);
    int Status = 0;
    while (::waitpid(FPid, &Status, WNOHANG) == 0) {
      if (TClock::now() > Deadline) {
        ::kill(FPid, SIGKILL);
        ::waitpid(FPid, &Status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    FPid = -1;
  }
  if (FOut >= 0) ::close(FOut);
  FOut = -1;
}

int FreePort() {
  // Up to 50 tries; each takes a kernel-chosen TCP port and keeps it only if the same number also
  // binds as UDP.
  for (int Attempt = 0; Attempt < 50; ++Attempt) {
    int Port = 0, Same = 0;
    if (!BindsFree(SOCK_STREAM, 0, Port)) continue;
    if (BindsFree(SOCK_DGRAM, Port, Same)) return Port;
  }
  throw std::runtime_error("no free loopback port");
}

TServer StartServer(const std::vector<std::string>& Args) {
  // A "{port}" argument is replaced on each attempt by a fresh free port, so {"raw","{port}"}
  // becomes something like {"raw","40123"}. Each attempt waits up to 20 s for "ready". A failed
  // attempt's TChild is destroyed when S leaves scope, which stops that child. The last line read,
  // such as "error cannot listen", is given in the exception.
  const bool WantsPort = std::find(Args.begin(), Args.end(), "{port}") != Args.end();
  std::string Last;
  for (int Attempt = 0; Attempt < 5; ++Attempt) {
    TServer S;
    S.Port = WantsPort ? FreePort() : 0;
    std::vector<std::string> Filled = Args;
    for (std::string& A : Filled)
      if (A == "{port}") A = std::to_string(S.Port);
    S.Child = std::make_unique<TChild>(Filled);
    Last = S.Child->ReadLine(20000);
    if (Last == "ready") return S;
  }
  throw std::runtime_error("the server process did not start: " + Last);
}

// Discards anything read and returns on end-of-file or on any error other than EINTR.
void WaitForStdinEnd() {
  char Buffer[256];
  for (;;) {
    ssize_t N = ::read(0, Buffer, sizeof Buffer);
    if (N == 0 || (N < 0 && errno != EINTR)) return;
  }
}

// --- Plain sockets ---------------------------------------------------------------------

int ConnectLoopback(int Port) {
  int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Fd < 0) return -1;
  sockaddr_in A = Loopback(Port);
  int Rc;
  do {
    Rc = ::connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A);
  } while (Rc != 0 && errno == EINTR);
  if (Rc != 0) {
    ::close(Fd);
    return -1;
  }
  // TCP_NODELAY sends each small write at once instead of holding it back to be joined with later
  // ones.
  int One = 1;
  ::setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
  timeval Limit = {10, 0};  // a lost answer fails the sample instead of the run
  ::setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &Limit, sizeof Limit);
  return Fd;
}

int ListenLoopback(int Port) {
  int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Fd < 0) return -1;
  int One = 1;
  ::setsockopt(Fd, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
  sockaddr_in A = Loopback(Port);
  if (::bind(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 || ::listen(Fd, SOMAXCONN) != 0) {
    ::close(Fd);
    return -1;
  }
  return Fd;
}

namespace {

// Shared by every accepting thread and never freed. Serve is called concurrently, from as many
// threads as there are open connections.
struct TAcceptingThreads {
  int Listener;
  std::function<void(int Fd)> Serve;
  std::atomic<int> Waiting{0};  // threads waiting in accept
};

void AcceptAndServe(TAcceptingThreads* A) {
  for (;;) {
    // Waiting counts the threads blocked in accept. When it falls to zero, a new thread is started
    // so that one is always accepting while this one serves. For example, two threads start with
    // Waiting at 2. The first accept leaves 1 and starts nothing; the second leaves 0 and starts a
    // third thread.
    ++A->Waiting;
    int Fd = ::accept4(A->Listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (--A->Waiting == 0) std::thread(AcceptAndServe, A).detach();
    if (Fd < 0) {
      // Any other accept error ends only this thread.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    int One = 1;
    ::setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
    A->Serve(Fd);
  }
}

}  // namespace

void ServeOnAcceptingThreads(int Listener, std::function<void(int Fd)> Serve) {
  auto* A = new TAcceptingThreads{Listener, std::move(Serve)};  // lives until _exit
  for (int I = 0; I < 2; ++I) std::thread(AcceptAndServe, A).detach();
}

bool SendAll(int Fd, const std::string& Bytes) {
  size_t Sent = 0;
  while (Sent < Bytes.size()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE, so
    // the call returns false rather than ending the process.
    ssize_t N = ::send(Fd, Bytes.data() + Sent, Bytes.size() - Sent, MSG_NOSIGNAL);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) return false;
    Sent += static_cast<size_t>(N);
  }
  return true;
}

bool ReadLines(int Fd, std::string& Buffer, int Count, bool Keep) {
  // Finds the offset just past the Count-th newline, or npos if there are fewer. With "a\nb\nc"
  // and Count 2 it gives 4; with Keep false the two lines are erased and "c" stays buffered for
  // the next call. Count 0 gives 0, which succeeds without reading.
  auto Complete = [&] {
    size_t Pos = 0;
    for (int I = 0; I < Count; ++I) {
      Pos = Buffer.find('\n', Pos);
      if (Pos == std::string::npos) return std::string::npos;
      ++Pos;
    }
    return Pos;
  };
  for (;;) {
    size_t End = Complete();
    if (End != std::string::npos) {
      if (!Keep) Buffer.erase(0, End);
      return true;
    }
    char Chunk[4096];
    ssize_t N = ::recv(Fd, Chunk, sizeof Chunk, 0);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) return false;
    Buffer.append(Chunk, static_cast<size_t>(N));
  }
}

// --- Statistics ------------------------------------------------------------------------

TStats Summarise(std::vector<double> Samples) {
  TStats S;
  S.Count = Samples.size();
  if (Samples.empty()) return S;
  std::sort(Samples.begin(), Samples.end());
  auto At = [&](double Q) {
    // Nearest rank: the sample at index ceil(Q*n)-1, kept within range. For n=10, P50 takes index
    // 4 and P99 index 9; for n=1 both take index 0. An empty input returns only Count 0.
    size_t I = static_cast<size_t>(std::ceil(Q * static_cast<double>(Samples.size())));
    return Samples[std::min(Samples.size() - 1, I == 0 ? 0 : I - 1)];
  };
  S.P50 = At(0.50);
  S.P99 = At(0.99);
  return S;
}

// --- The machine -----------------------------------------------------------------------

TMachineInfo DescribeMachine() {
  TMachineInfo M;
  std::ifstream CpuInfo("/proc/cpuinfo");
  std::string Line;
  while (std::getline(CpuInfo, Line)) {
    // Only the first "model name" is kept; Colon+2 skips the colon and the space after it.
    if (Line.rfind("model name", 0) == 0 && M.Cpu.empty()) {
      size_t Colon = Line.find(':');
      if (Colon != std::string::npos) M.Cpu = Line.substr(Colon + 2);
    }
  }
  M.Cores = static_cast<int>(std::thread::hardware_concurrency());
  utsname U;
  if (::uname(&U) == 0) M.Kernel = std::string(U.sysname) + " " + U.release;
  std::ifstream MemInfo("/proc/meminfo");
  while (std::getline(MemInfo, Line)) {
    if (Line.rfind("MemTotal:", 0) == 0) {
      std::istringstream In(Line.substr(9));
      double Kib = 0;
      In >> Kib;
      // MemTotal is in kiB, so for example 16384000 kiB becomes about 15.6 GiB.
      M.MemoryGiB = Kib / (1024.0 * 1024.0);
    }
  }
  return M;
}

double LoadAverage() {
  std::ifstream In("/proc/loadavg");
  // The first field is the one-minute load average; it stays 0 if the file cannot be read.
  double One = 0;
  In >> One;
  return One;
}

namespace {

// This process's user and system CPU seconds.
std::pair<double, double> OwnCpuTimes() {
  rusage U;
  ::getrusage(RUSAGE_SELF, &U);
  auto Seconds = [](const timeval& T) { return static_cast<double>(T.tv_sec) + T.tv_usec / 1e6; };
  return {Seconds(U.ru_utime), Seconds(U.ru_stime)};
}

// Process Pid's user and system CPU seconds; nothing when unknown.
std::optional<std::pair<double, double>> CpuTimesOf(pid_t Pid) {
  std::ifstream In("/proc/" + std::to_string(Pid) + "/stat");
  std::string Text((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses and may hold spaces.
  size_t Close = Text.rfind(')');
  if (Close == std::string::npos) return std::nullopt;
  // Close+2 skips ") ", so the first field read is field 3 of /proc/PID/stat. Fields 14 and 15 are
  // user and system time in clock ticks: with 100 ticks a second, 250 ticks is 2.5 s. A missing
  // file gives empty text and so nullopt.
  std::istringstream Fields(Text.substr(Close + 2));
  std::string Field;
  double UserTicks = 0, SystemTicks = 0;
  for (int I = 3; I <= 15 && Fields >> Field; ++I) {
    if (I == 14) UserTicks = std::stod(Field);
    if (I == 15) SystemTicks = std::stod(Field);
  }
  const double Tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return std::pair(UserTicks / Tick, SystemTicks / Tick);
}

}  // namespace

double ProcessCpuSeconds() {
  const auto [User, System] = OwnCpuTimes();
  return User + System;
}

double ProcessCpuSeconds(pid_t Pid) {
  const auto Times = CpuTimesOf(Pid);
  return Times ? Times->first + Times->second : -1;
}

double ProcessUserSeconds() {
  return OwnCpuTimes().first;
}

double ProcessUserSeconds(pid_t Pid) {
  const auto Times = CpuTimesOf(Pid);
  return Times ? Times->first : -1;
}

double ProcessSwitches() {
  rusage U;
  ::getrusage(RUSAGE_SELF, &U);
  // Counts the switches of the whole process, summed over all its threads.
  return static_cast<double>(U.ru_nvcsw) + static_cast<double>(U.ru_nivcsw);
}

namespace {

// Calls Fn for each entry of directory Dir; false when it cannot be read.
bool ForEachEntry(const std::string& Dir,
                  const std::function<void(const std::filesystem::path&)>& Fn) {
  std::error_code Error;
  std::filesystem::directory_iterator It(Dir, Error);
  if (Error) return false;
  for (; It != std::filesystem::directory_iterator(); It.increment(Error)) {
    if (Error) return false;
    Fn(It->path());
  }
  return true;
}

}  // namespace

double ProcessSwitches(pid_t Pid) {
  double Total = 0;
  auto AddThread = [&](const std::filesystem::path& Task) {
    std::ifstream In(Task / "status");
    std::string Line;
    while (std::getline(In, Line)) {
      if (Line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          Line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        Total += std::stod(Line.substr(Line.find(':') + 1));
    }
  };
  // Adds up the voluntary and involuntary switches found in each thread's status file under
  // /proc/PID/task; -1 when that directory cannot be read.
  return ForEachEntry("/proc/" + std::to_string(Pid) + "/task", AddThread) ? Total : -1;
}

int ProcessOpenFiles(pid_t Pid) {
  int Count = 0;
  // Counts the entries of /proc/PID/fd, one per open descriptor; -1 when that directory cannot be
  // read.
  return ForEachEntry("/proc/" + std::to_string(Pid) + "/fd",
                      [&](const std::filesystem::path&) { ++Count; })
             ? Count
             : -1;
}

bool ProcessMemory(pid_t Pid, double& RssMiB, int& Threads) {
  std::ifstream In("/proc/" + std::to_string(Pid) + "/status");
  if (!In) return false;
  std::string Line;
  bool HaveRss = false, HaveThreads = false;
  while (std::getline(In, Line)) {
    if (Line.rfind("VmRSS:", 0) == 0) {
      double Kib = 0;
      std::istringstream(Line.substr(6)) >> Kib;
      RssMiB = Kib / 1024.0;
      HaveRss = true;
    } else if (Line.rfind("Threads:", 0) == 0) {
      std::istringstream(Line.substr(8)) >> Threads;
      HaveThreads = true;
    }
  }
  // True only when both fields were found. On false, RssMiB or Threads may already have been
  // written.
  return HaveRss && HaveThreads;
}

// Never lowers the limit and never goes above the hard limit. It returns the soft limit now in
// force, or -1 if it cannot be read. For example, with a soft limit of 1024, a hard limit of 4096
// and Wanted 10000, it sets and returns 4096.
long RaiseOpenFilesLimit(long Wanted) {
  rlimit L;
  if (::getrlimit(RLIMIT_NOFILE, &L) != 0) return -1;
  rlim_t Target = static_cast<rlim_t>(Wanted);
  if (L.rlim_max != RLIM_INFINITY && Target > L.rlim_max) Target = L.rlim_max;
  if (L.rlim_cur == RLIM_INFINITY || L.rlim_cur >= Target) return static_cast<long>(L.rlim_cur);
  L.rlim_cur = Target;
  // If setrlimit fails, the current limit is read back so the value returned is still the real
  // one.
  if (::setrlimit(RLIMIT_NOFILE, &L) != 0) ::getrlimit(RLIMIT_NOFILE, &L);
  return static_cast<long>(L.rlim_cur);
}

}  // namespace KivTrans2::Bench
