// Test and benchmark support: a directory shared over SFTP on loopback and
// mounted with sshfs, as machines on a network see a shared directory.
//
// It starts an sshd of its own (own configuration, host key and client key in
// a temporary folder, listening on 127.0.0.1 only) and mounts the directory
// once per mount asked for, each with its own sshfs options. The destructor
// unmounts (fusermount3 -u, else umount -l) and stops sshd; sshd and every
// sshfs are children that get SIGTERM when this process dies, and sshfs
// unmounts on SIGTERM, so nothing is left behind by a test that crashes or is
// killed. Needs openssh-server, openssh-client, sshfs and /dev/fuse; run as
// root, sshd runs in a mount namespace of its own with a private /run (its
// privilege separation directory), so the machine's /run is left alone.
// Uses no test framework: the benchmark links it too.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace KivTrans2::Testing {

class TSshfsShare {
 public:
  struct TMountPlan {
    std::string Name;                  // names the mount for Mount()
    std::vector<std::string> Options;  // sshfs -o values, e.g. "cache=no", "disable_hardlink"
  };

  // The share with every mount made, or null with the reason in Why (a
  // missing program, no FUSE, a failed mount), for the caller to skip.
  static std::unique_ptr<TSshfsShare> Create(const std::vector<TMountPlan>& Mounts,
                                             std::string& Why);
  ~TSshfsShare();
  TSshfsShare(const TSshfsShare&) = delete;
  TSshfsShare& operator=(const TSshfsShare&) = delete;

  // The shared directory as the file server sees it (a local path).
  const std::string& Dir() const { return FShared; }
  // The mount point of the mount of that name.
  std::string Mount(const std::string& Name) const;
  // The sshfs process of that mount (its FUSE daemon); -1 when unknown.
  int MountPid(const std::string& Name) const;
  // The sshd that serves the share; its children serve the sessions.
  int SshdPid() const { return FSshdPid; }

 private:
  TSshfsShare() = default;
  bool StartSshd(std::string& Why);
  bool AddMount(const TMountPlan& Plan, std::string& Why);
  void Unmount();

  struct TMounted {
    std::string Name, Path;
    int Pid = -1;
  };
  std::string FRoot;    // the temporary folder
  std::string FShared;  // FRoot/share
  int FPort = 0;
  int FSshdPid = -1;
  std::vector<TMounted> FMounts;
};

}  // namespace KivTrans2::Testing
