// bench/bench_floor.h — the design floor: a plain-socket client and server that
// make exactly the thread hand-offs KivTrans2's design asks for and nothing
// more, with the cheapest wake there is. Internal to the benchmark program.
//
// Server: a connection thread reads the request and hands it to the main
// thread, which writes the answer. Client: the main thread writes the request
// (connecting first, unless the connection is kept) and hands the exchange to
// a reader thread, which reads the answer and hands it back to the main thread.
// Both speak KivTrans2's TCP conversation byte for byte (the same request and
// answer lines), so only what the library adds above it differs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace KivTrans2::Bench {

// How a sleeping thread is woken.
enum class TWakeKind {
  Futex,      // an atomic word and futex wait; a wake is an atomic exchange and,
              // only when the other thread sleeps, one futex wake call
  FutexSpin,  // the same, but the sleeper spins a few microseconds before it sleeps
  EventFd,    // the sleeper blocks in read(eventfd), every wake is a write(eventfd)
};
const char* WakeName(TWakeKind Kind);
std::optional<TWakeKind> ParseWake(const std::string& Name);

// One sleeping thread, any number of waking ones. A wake that comes while the
// owner is awake makes its next Sleep return at once.
class TWaker {
 public:
  explicit TWaker(TWakeKind Kind);
  ~TWaker();
  TWaker(const TWaker&) = delete;
  TWaker& operator=(const TWaker&) = delete;

  void Wake();   // thread safe
  void Sleep();  // the owning thread only

 private:
  const TWakeKind FKind;
  std::atomic<uint32_t> FState{0};  // futex kinds: 0 nothing, 1 woken, 2 asleep
  int FFd = -1;                     // EventFd
};

// A queue of items for one consuming thread: Post from any thread, TakeAll on
// the owner, which sleeps while the queue is empty.
template <class T>
class THandOff {
 public:
  explicit THandOff(TWakeKind Kind) : FWaker(Kind) {}
  void Post(T Item) {
    {
      std::lock_guard<std::mutex> Lock(FLock);
      FItems.push_back(std::move(Item));
    }
    FWaker.Wake();
  }
  // Every item posted so far (at least one), in order.
  void TakeAll(std::vector<T>& Out) {
    Out.clear();
    for (;;) {
      {
        std::lock_guard<std::mutex> Lock(FLock);
        Out.swap(FItems);
      }
      if (!Out.empty()) return;
      FWaker.Sleep();
    }
  }

 private:
  TWaker FWaker;
  std::mutex FLock;
  std::vector<T> FItems;  // GUARDED_BY(FLock)
};

// The time from one thread's wake to the moment a sleeping thread runs, in
// microseconds (Samples hand-offs, each after the sleeper has slept a while).
TStats MeasureHandOff(TWakeKind Kind, int Samples);

// KivTrans2's TCP conversation: the request a client with Priority 1 writes
// (code Code, kRequestLines data lines) and the answer a server writes
// (kAnswerLines data lines).
std::string KivRequestBytes(int Code);
constexpr int kKivRequestLineCount = kRequestLines + 4;  // "@request", "@cod", "@prior", "@end"
std::string KivAnswerBytes(int Code);
constexpr int kKivAnswerLineCount = kAnswerLines + 3;  // "@answer", "@cod", "@end"

// The floor's server, as a child process ("floor PORT WAKE"): says "ready" and
// serves until stdin closes.
int RunFloorServer(int Port, TWakeKind Wake);

// The floor's client. One exchange at a time per client; a client's finished
// exchanges are posted to the hand-off of the main thread it belongs to.
class TFloorClient {
 public:
  // Kept: one connection for every request; else a connection per request.
  // Done is the main thread's hand-off, shared by every client of that thread.
  TFloorClient(int Port, bool Kept, TWakeKind Wake, std::shared_ptr<THandOff<TFloorClient*>> Done);
  ~TFloorClient();
  TFloorClient(const TFloorClient&) = delete;
  TFloorClient& operator=(const TFloorClient&) = delete;

  // Main thread: writes the next request and hands its wait to the reader.
  // False when the connection or the write failed (nothing is posted then).
  bool Send();
  // Main thread, once this client was taken from Done: whether the answer
  // came whole; closes a per-request connection.
  bool Finish();

 private:
  void Read();  // the reader thread

  const int FPort;
  const bool FKept;
  std::shared_ptr<THandOff<TFloorClient*>> FDone;
  int FCode = 0;  // main thread
  // The exchange handed to the reader: the descriptor to read from (-1 stops it).
  THandOff<int> FExchange;
  int FKeptFd = -1;     // constant while the reader runs
  int FRequestFd = -1;  // main thread: the per-request connection in use
  std::atomic<bool> FStopping{false};
  bool FAnswered = false;  // written by the reader before it posts to FDone
  std::thread FReader;
};

// One floor client on a main thread of its own making: RoundTrip() as the
// benchmark's other clients. The time in microseconds, < 0 on failure.
class TFloorRoundTrip {
 public:
  TFloorRoundTrip(int Port, bool Kept, TWakeKind Wake);
  double RoundTrip();
  // How long the last RoundTrip's Send() held the main thread: the floor's
  // counterpart of Request().
  TCallTime SendCall() const { return FSend; }

 private:
  TCallTime FSend;
  std::shared_ptr<THandOff<TFloorClient*>> FDone;
  TFloorClient FClient;
  std::vector<TFloorClient*> FTaken;
};

// Answers per second of Clients floor clients on kept connections, each
// sending its next request as soon as its answer is in, on one main thread;
// counted over Seconds after a 0.5 s start. Cost gets the whole run's answers
// and the CPU time of this process and ServerPid.
double FloorThroughput(int Port, int Clients, double Seconds, TWakeKind Wake, int& Failures,
                       pid_t ServerPid, TRateCost& Cost);

}  // namespace KivTrans2::Bench
