// Test support: a server in another process that echoes every request entry,
// for exchanges that cross a process boundary.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace KivTrans2::Testing {

// Starts this test program again as a TKivServer (dispatch Interval as given)
// that answers each request with its entries as ReadLine gives them. TCP mode
// on Port of 127.0.0.1 (0: a free one), or FS mode on ServerDir (not empty). Ready()
// waits for its start; Stop() asks it to stop, which it does by DeActivate
// (answering what is queued, removing its marker), and returns its exit status
// (0 when all went well). Killed when destroyed unstopped.
class TEchoServerProcess {
 public:
  TEchoServerProcess(bool UseTCP, const std::string& ServerDir, uint32_t Interval = 1,
                     int Port = 0);
  ~TEchoServerProcess();

  bool Ready();
  int Port() const { return FPort; }
  int Stop();

 private:
  TTempDir FControl;  // the stop file goes here
  int FPort = 0;
  std::unique_ptr<TChildProcess> FChild;
};

}  // namespace KivTrans2::Testing
