/*
 * Sets up a private SSHFS share for tests on this host. Create checks that the tools and /dev/fuse
 * are present and makes a temporary root with a share folder. StartSshd then makes keys and a
 * config and runs sshd on a free loopback port, and AddMount runs one sshfs per plan that mounts
 * the share at mnt-<Name> under the root. Any failure puts a reason and the relevant log into Why
 * and makes Create return null, which destroys what was started. Destruction unmounts, stops sshfs
 * and sshd, and removes the root only when no mount is left.
 */
#include "support/sshfs_share.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace KivTrans2::Testing {

namespace {

// Compared with statfs's f_type by IsFuseMount.
constexpr uint32_t kFuseMagic = 0x65735546u;

using TClock = std::chrono::steady_clock;

bool Executable(const std::string& Path) {
  return ::access(Path.c_str(), X_OK) == 0;
}

// The program's full path from PATH (and the sbin folders, where sshd is).
std::string FindProgram(const std::string& Name) {
  // PATH is searched first, then the fixed folders; the first executable match wins, and empty
  // PATH entries are skipped.
  std::string Path = std::getenv("PATH") ? std::getenv("PATH") : "";
  Path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream Dirs(Path);
  for (std::string Dir; std::getline(Dirs, Dir, ':');)
    if (!Dir.empty() && Executable(Dir + "/" + Name)) return Dir + "/" + Name;
  // Empty when nothing matches; Create checks for this before anything runs.
  return "";
}

std::string ReadAll(const std::string& File) {
  std::ifstream In(File, std::ios::binary);
  std::stringstream S;
  // A file that cannot be opened gives empty text.
  S << In.rdbuf();
  return S.str();
}

// Starts Argv with stdin from /dev/null and stdout and stderr into Log. The
// child gets SIGTERM when this process dies. Before exec it runs Prepare (in
// the child, which is single-threaded there) when given.
int Spawn(const std::vector<std::string>& Argv, const std::string& Log,
          bool (*Prepare)() = nullptr) {
  std::vector<char*> Args;
  // Copied so execv gets writable char pointers that live until it runs.
  std::vector<std::string> Copy = Argv;
  for (auto& A : Copy) Args.push_back(A.data());
  Args.push_back(nullptr);
  const pid_t Parent = ::getpid();
  const pid_t Pid = ::fork();
  // The parent gets the pid, or -1 when fork fails.
  if (Pid != 0) return Pid;
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // If the parent died before prctl took effect, no signal would ever come, so the child quits at
  // once with 126.
  if (::getppid() != Parent) ::_exit(126);
  int Null = ::open("/dev/null", O_RDONLY);
  // Opened for appending, so several runs can share one log.
  int Out = ::open(Log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (Null >= 0) ::dup2(Null, 0);
  if (Out >= 0) {
    ::dup2(Out, 1);
    ::dup2(Out, 2);
  }
  // 125 when Prepare fails and 127 when exec fails; Run passes these on as exit statuses.
  if (Prepare && !Prepare()) ::_exit(125);
  ::execv(Args[0], Args.data());
  ::_exit(127);
}

// Runs Argv to its end; its exit status, -1 when it could not run.
int Run(const std::vector<std::string>& Argv, const std::string& Log) {
  int Pid = Spawn(Argv, Log);
  if (Pid < 0) return -1;
  int Status = 0;
  // Retries waits interrupted by a signal.
  while (::waitpid(Pid, &Status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal also gives -1.
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

// Waits up to Ms for Pid to end; SIGKILL after that.
void Reap(int Pid, int Ms) {
  const auto Until = TClock::now() + std::chrono::milliseconds(Ms);
  for (;;) {
    int Status;
    pid_t Got = ::waitpid(Pid, &Status, WNOHANG);
    // Stops once the child is reaped, or when waitpid fails for another reason, such as Pid not
    // being a child.
    if (Got == Pid || (Got < 0 && errno != EINTR)) return;
    if (TClock::now() >= Until) {
      ::kill(Pid, SIGKILL);
      ::waitpid(Pid, &Status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A true result also reaps the child, so no later wait will see it.
bool Exited(int Pid) {
  int Status;
  return ::waitpid(Pid, &Status, WNOHANG) == Pid;
}

bool IsFuseMount(const std::string& Path) {
  struct statfs St;
  return ::statfs(Path.c_str(), &St) == 0 && static_cast<uint32_t>(St.f_type) == kFuseMagic;
}

// sshd (running as root) wants its privilege separation directory under
// /run: it gets a private /run in a mount namespace of its own.
bool PrivateRun() {
  if (::getuid() != 0) return true;  // an unprivileged sshd does without
  // If no namespace of its own can be made, sshd is run as it is.
  if (::unshare(CLONE_NEWNS) != 0) return true;
  // Mounts are made private first, so the tmpfs on /run stays out of the host's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755") != 0) return false;
  // A false result here makes Spawn exit the child with 125.
  return ::mkdir("/run/sshd", 0755) == 0;
}

int FreeLoopbackPort() {
  // Binds port 0 on loopback and returns the port the system picked; the socket is closed before
  // returning, so sshd can bind that port.
  int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A);
  socklen_t Len = sizeof A;
  ::getsockname(Fd, reinterpret_cast<sockaddr*>(&A), &Len);
  ::close(Fd);
  return ntohs(A.sin_port);
}

bool Listening(int Port) {
  int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_port = htons(static_cast<uint16_t>(Port));
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A successful connect means something is listening there.
  bool Ok = ::connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0;
  ::close(Fd);
  return Ok;
}

}  // namespace

std::unique_ptr<TSshfsShare> TSshfsShare::Create(const std::vector<TMountPlan>& Mounts,
                                                 std::string& Why) {
  // Every tool must be found before anything is created.
  for (const char* Program : {"sshd", "ssh", "ssh-keygen", "sshfs", "fusermount3"}) {
    if (FindProgram(Program).empty()) {
      Why = std::string(Program) +
            " not found (install openssh-server, openssh-client, sshfs and fuse3)";
      return nullptr;
    }
  }
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    Why = "FUSE is not available here (/dev/fuse cannot be opened)";
    return nullptr;
  }
  // From here Share owns what is made: returning null destroys it, and its destructor undoes
  // whatever was started.
  std::unique_ptr<TSshfsShare> Share(new TSshfsShare);
  std::string Templ = (std::filesystem::temp_directory_path() / "kivshare-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in Templ in place; when it fails, FRoot stays empty and the
  // destructor removes nothing.
  if (!::mkdtemp(Templ.data())) {
    Why = "mkdtemp failed";
    return nullptr;
  }
  Share->FRoot = Templ;
  Share->FShared = Templ + "/share";
  std::filesystem::create_directory(Share->FShared);
  if (!Share->StartSshd(Why)) return nullptr;
  for (const TMountPlan& Plan : Mounts)
    if (!Share->AddMount(Plan, Why)) return nullptr;
  return Share;
}

bool TSshfsShare::StartSshd(std::string& Why) {
  const std::string Log = FRoot + "/setup.log";
  for (const char* Key : {"host_key", "client_key"}) {
    // Ed25519 keys with an empty passphrase, one for the server and one for the client; both runs
    // log to setup.log.
    if (Run({FindProgram("ssh-keygen"), "-q", "-t", "ed25519", "-N", "", "-f", FRoot + "/" + Key},
            Log) != 0) {
      Why = "ssh-keygen failed: " + ReadAll(Log);
      return false;
    }
  }
  // The client's public key is the only authorized key.
  std::filesystem::copy_file(FRoot + "/client_key.pub", FRoot + "/authorized_keys");
  ::chmod((FRoot + "/authorized_keys").c_str(), 0600);
  FPort = FreeLoopbackPort();
  {
    // Scoped so the file is flushed and closed before sshd reads it.
    std::ofstream Config(FRoot + "/sshd_config");
    Config << "ListenAddress 127.0.0.1:" << FPort << "\n"
           << "HostKey " << FRoot << "/host_key\n"
           << "PidFile none\n"
           << "AuthorizedKeysFile " << FRoot << "/authorized_keys\n"
           << "PasswordAuthentication no\n"
           << "KbdInteractiveAuthentication no\n"
           << "UsePAM no\n"
           << "PermitRootLogin prohibit-password\n"
           << "StrictModes no\n"
           << "LogLevel ERROR\n"
           << "Subsystem sftp internal-sftp\n";
  }
  // -D keeps sshd in the foreground as a child of this process; -e sends its log to stderr, which
  // Spawn puts in sshd.log; PrivateRun prepares /run before exec.
  FSshdPid = Spawn({FindProgram("sshd"), "-D", "-e", "-f", FRoot + "/sshd_config"},
                   FRoot + "/sshd.log", &PrivateRun);
  const auto Until = TClock::now() + std::chrono::seconds(10);
  // Polled every 10 ms for up to 10 s; if sshd exits early, this fails at once.
  while (!Listening(FPort)) {
    if (Exited(FSshdPid) || TClock::now() >= Until) {
      Why = "sshd did not start: " + ReadAll(FRoot + "/sshd.log");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool TSshfsShare::AddMount(const TMountPlan& Plan, std::string& Why) {
  TMounted M;
  M.Name = Plan.Name;
  M.Path = FRoot + "/mnt-" + Plan.Name;
  std::filesystem::create_directory(M.Path);
  // The current user logs in, or root if the lookup fails.
  const passwd* User = ::getpwuid(::getuid());
  const std::string Log = FRoot + "/sshfs-" + Plan.Name + ".log";
  std::vector<std::string> Argv{FindProgram("sshfs"),
                                "-f",  // a child of ours, which ends with us
                                "-p",
                                std::to_string(FPort),
                                "-o",
                                "IdentityFile=" + FRoot + "/client_key",
                                "-o",
                                "UserKnownHostsFile=/dev/null",
                                "-o",
                                "StrictHostKeyChecking=no",
                                "-o",
                                "BatchMode=yes",
                                "-o",
                                "LogLevel=ERROR"};
  // Each plan option is passed as an extra -o after the fixed ones.
  for (const std::string& Option : Plan.Options) {
    Argv.push_back("-o");
    Argv.push_back(Option);
  }
  Argv.push_back(std::string(User ? User->pw_name : "root") + "@127.0.0.1:" + FShared);
  Argv.push_back(M.Path);
  M.Pid = Spawn(Argv, Log);
  // Recorded before the wait, so Unmount and the destructor still check its path when mounting
  // fails.
  FMounts.push_back(M);
  const auto Until = TClock::now() + std::chrono::seconds(15);
  // Waits up to 15 s for the FUSE mount to appear at M.Path.
  while (!IsFuseMount(M.Path)) {
    if (Exited(M.Pid) || TClock::now() >= Until) {
      // Pid -1 stops Unmount from signalling this process.
      FMounts.back().Pid = -1;
      Why = "sshfs could not mount " + Plan.Name + ": " + ReadAll(Log);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string TSshfsShare::Mount(const std::string& Name) const {
  // The first mount with that name; empty when there is none.
  for (const TMounted& M : FMounts)
    if (M.Name == Name) return M.Path;
  return "";
}

int TSshfsShare::MountPid(const std::string& Name) const {
  for (const TMounted& M : FMounts)
    if (M.Name == Name) return M.Pid;
  return -1;
}

void TSshfsShare::Unmount() {
  for (TMounted& M : FMounts) {
    if (IsFuseMount(M.Path)) {
      // fusermount3 first, then a lazy umount only if the mount is still there.
      Run({FindProgram("fusermount3"), "-u", M.Path}, FRoot + "/teardown.log");
      if (IsFuseMount(M.Path)) Run({FindProgram("umount"), "-l", M.Path}, FRoot + "/teardown.log");
    }
    if (M.Pid > 0) {
      ::kill(M.Pid, SIGTERM);
      // SIGTERM first, then up to 5 s before SIGKILL.
      Reap(M.Pid, 5000);
      // Pid -1 makes a second Unmount, such as the destructor's, skip this process.
      M.Pid = -1;
    }
  }
}

TSshfsShare::~TSshfsShare() {
  // The mounts are removed before sshd is stopped.
  Unmount();
  if (FSshdPid > 0) {
    ::kill(FSshdPid, SIGTERM);
    Reap(FSshdPid, 5000);
  }
  bool Mounted = false;
  // Any mount still present keeps the whole root on disk.
  for (const TMounted& M : FMounts) Mounted = Mounted || IsFuseMount(M.Path);
  // Never remove files through a mount that is still there.
  std::error_code Ignored;
  if (!Mounted && !FRoot.empty()) std::filesystem::remove_all(FRoot, Ignored);
}

}  // namespace KivTrans2::Testing
