// client/answer_waiter.h — how the wait thread awaits one exchange's answer:
// over the TCP connection, or as an answer file in the server directory. Both
// take the same steps (set-up, a look for the answer, the budget, delivery, the
// give-up rule at the end of each window, clean-up) behind one interface.
// Internal API of the client side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "KivTrans2/client/wait_thread.h"

namespace KivTrans2 {

class TAnswer;
class TDirWatch;
class TTcpClient;

// One way of awaiting an answer. Its wait thread picks one per exchange.
class TKivTransWaitForAnswerThread::TWaiter {
 public:
  explicit TWaiter(TKivTransWaitForAnswerThread& Thread) : FThread(Thread) {}
  virtual ~TWaiter() = default;
  TWaiter(const TWaiter&) = delete;
  TWaiter& operator=(const TWaiter&) = delete;

  // Awaits the answer of the thread's exchange and delivers its events:
  // OnAnswer and OnTransEnd (over TCP left in FAnsweredSuccess for the thread
  // to queue), or OnTimeOut at the end of each window; nothing more once the
  // exchange is cancelled. Leaves the connection idle.
  virtual void Wait() = 0;

 protected:
  TKivTransWaitForAnswerThread& FThread;
};

// The answer's lines as they arrive on the connection.
class TKivTransWaitForAnswerThread::TTcpWaiter : public TWaiter {
 public:
  using TWaiter::TWaiter;
  void Wait() override;

 private:
  // Reads lines until the exchange has its outcome: true when nothing is left
  // to deliver (answered, or cancelled), false when OnTransEnd(False) is due.
  bool Receive();
  // The read's window: the answer timeout, or what is left of the first one
  // when the exchange was handed over while the thread waited on the socket.
  int NextWindow(int Window);
  // A window passed without a line: the exchange goes on, was given up, or
  // was cancelled during OnTimeOut.
  enum class TWindowEnd { GoOn, GaveUp, Cancelled };
  TWindowEnd WindowEnded();
  // Applies one line; true once it completes the answer (then delivered).
  bool TakeLine(std::string Line);
  void DeliverAnswer();
  // The answer is past its budget: it is dropped and the connection closed,
  // so the rest of it is never read.
  void CloseOversized();

  size_t FBytes = 0;  // bytes of the answer's entries, kept up to date line by line
};

// The answer file, looked for in the server directory.
class TKivTransWaitForAnswerThread::TFsWaiter : public TWaiter {
 public:
  using TWaiter::TWaiter;
  void Wait() override;

 private:
  // Names the files and watches the directory from before the first look.
  void SetUp();
  // Looks until the exchange has its outcome or is cancelled.
  void Poll();
  bool AnswerPresent();
  // Loads a present answer: true once the exchange has its outcome (the answer
  // delivered, or refused as past its budget), false to look again later.
  bool TakeAnswer();
  // The window has ended: true when the client gives up.
  bool WindowEnded();
  // Sleeps until the directory changes or the next look is due.
  void Pause(bool Present);
  void CleanUp();

  std::string FAnswerFile;
  std::string FAnswerName;  // without the directory
  std::string FMarker;
  TDirWatch* FWatch = nullptr;  // the thread's, while Wait runs
  bool FLocal = true;
  int64_t FWaitStart = 0;
  int64_t FDeadline = 0;
  bool FSuccess = false;
};

}  // namespace KivTrans2
