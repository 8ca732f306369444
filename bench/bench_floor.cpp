// The design floor: plain sockets with exactly the design's thread hand-offs.
#include "bench_floor.h"

#include <linux/futex.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace KivTrans2::Bench {

namespace {

// Spins before a futex sleep: enough to catch a wake that is on its way,
// short enough not to matter to a thread that waits for a round trip.
constexpr int kSpins = 200;

// Emits the x86 pause hint inside a spin loop; on other targets it does nothing, so spinning there
// is a plain busy loop.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Raw futex call on the atomic's own word, with no timeout, so a FUTEX_WAIT blocks until woken or
// until the word no longer holds Value.
long Futex(std::atomic<uint32_t>* Word, int Op, uint32_t Value) {
  return ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(Word), Op, Value, nullptr, nullptr, 0);
}

}  // namespace

// EventFd falls through to the final return, so any value not matched above is also named
// "eventfd".
const char* WakeName(TWakeKind Kind) {
  switch (Kind) {
    case TWakeKind::Futex:
      return "futex";
    case TWakeKind::FutexSpin:
      return "futex-spin";
    case TWakeKind::EventFd:
      break;
  }
  return "eventfd";
}

// The inverse of WakeName; an unknown name gives nullopt.
std::optional<TWakeKind> ParseWake(const std::string& Name) {
  if (Name == "futex") return TWakeKind::Futex;
  if (Name == "futex-spin") return TWakeKind::FutexSpin;
  if (Name == "eventfd") return TWakeKind::EventFd;
  return std::nullopt;
}

// --- TWaker ------------------------------------------------------------------------

TWaker::TWaker(TWakeKind Kind) : FKind(Kind) {
  // Only the eventfd kind holds a descriptor; the futex kinds use FState alone.
  if (FKind == TWakeKind::EventFd) {
    FFd = ::eventfd(0, EFD_CLOEXEC);
    if (FFd < 0) throw std::runtime_error("eventfd failed");
  }
}

TWaker::~TWaker() {
  if (FFd >= 0) ::close(FFd);
}

void TWaker::Wake() {
  if (FKind == TWakeKind::EventFd) {
    uint64_t One = 1;
    while (::write(FFd, &One, sizeof One) < 0 && errno == EINTR) {
    }
    return;
  }
  // FState is 0 idle, 1 woken, 2 a sleeper blocked in the futex. The exchange makes the system
  // call only when it replaces 2, so a wake with no sleeper costs one atomic.
  if (FState.exchange(1) == 2) Futex(&FState, FUTEX_WAKE_PRIVATE, 1);
}

void TWaker::Sleep() {
  // Reading an eventfd blocks while its counter is 0 and then resets it, so several wakes before
  // one Sleep make it return once.
  if (FKind == TWakeKind::EventFd) {
    uint64_t Value;
    while (::read(FFd, &Value, sizeof Value) < 0 && errno == EINTR) {
    }
    return;
  }
  // Only FutexSpin polls, up to kSpins times, for a wake already posted, taking it without a
  // system call.
  for (int I = 0; FKind == TWakeKind::FutexSpin && I < kSpins; ++I) {
    if (FState.load() == 1) {
      FState.store(0);
      return;
    }
    CpuRelax();
  }
  uint32_t Expected = 0;
  // The swap from 0 to 2 fails when a Wake has already stored 1; then nothing is waited for. The
  // loop repeats the wait on spurious returns until Wake replaces the 2.
  if (FState.compare_exchange_strong(Expected, 2)) {
    while (FState.load() == 2) Futex(&FState, FUTEX_WAIT_PRIVATE, 2);
  }
  FState.store(0);  // a wake that comes from here on makes the next Sleep return
}

// Each sample times one wake: from the Wake call to the moment the sleeper stamps WokeAt after its
// Sleep returns. Back only returns control for the next sample.
TStats MeasureHandOff(TWakeKind Kind, int Samples) {
  TWaker ToSleeper(Kind), Back(Kind);
  std::atomic<int64_t> WokeAt{0};
  std::thread Sleeper([&] {
    for (int I = 0; I < Samples; ++I) {
      ToSleeper.Sleep();
      WokeAt = TClock::now().time_since_epoch().count();
      Back.Wake();
    }
  });
  std::vector<double> Out;
  for (int I = 0; I < Samples; ++I) {
    std::this_thread::sleep_for(std::chrono::microseconds(300));  // the sleeper sleeps by now
    const auto Start = TClock::now();
    ToSleeper.Wake();
    Back.Sleep();
    // WokeAt is stored before Back.Wake and read after Back.Sleep returns, so this load sees the
    // current sample's stamp.
    const auto Woke = TClock::time_point(TClock::duration(WokeAt.load()));
    Out.push_back(std::chrono::duration<double, std::micro>(Woke - Start).count());
  }
  Sleeper.join();
  return Summarise(std::move(Out));
}

// --- The conversation ------------------------------------------------------------------

std::string KivRequestBytes(int Code) {
  // For Code 7 the request begins "@request\r\n@cod 7\r\n@prior1\r\n", then kRequestLines data
  // lines, each behind kDataLineMarker, then "@end\r\n".
  std::string Out = "@request\r\n@cod " + std::to_string(Code) + "\r\n@prior1\r\n";
  for (int I = 0; I < kRequestLines; ++I) Out += kDataLineMarker + RequestLine(I) + "\r\n";
  return Out + "@end\r\n";
}

std::string KivAnswerBytes(int Code) {
  std::string Out = "@answer\r\n@cod " + std::to_string(Code) + "\r\n";
  for (int I = 0; I < kAnswerLines; ++I) Out += kDataLineMarker + AnswerLine(I) + "\r\n";
  return Out + "@end\r\n";
}

// --- Server ----------------------------------------------------------------------------

namespace {

// Owns the socket; it is closed when the last reference goes, so a request posted to the main
// thread keeps its connection open until it is answered.
struct TFloorConnection {
  explicit TFloorConnection(int Fd) : Fd(Fd) {}
  ~TFloorConnection() { ::close(Fd); }
  const int Fd;
};
using TFloorConnectionRef = std::shared_ptr<TFloorConnection>;

struct TFloorServer {
  int Listener = -1;
  THandOff<TFloorConnectionRef> Requests;
  explicit TFloorServer(TWakeKind Wake) : Requests(Wake) {}
};

// A connection thread (the one that accepted it) reads each request and hands
// it to the main thread.
void ServeFloorConnection(TFloorServer* S, int Fd) {
  // Each request read posts another reference to the same connection; a connection that sent two
  // requests is answered twice.
  auto Connection = std::make_shared<TFloorConnection>(Fd);
  std::string Buffer;
  while (ReadLines(Fd, Buffer, kKivRequestLineCount)) S->Requests.Post(Connection);
}

}  // namespace

// Returns 1 only when the port cannot be listened on; otherwise it never returns, and the process
// ends with _exit once stdin ends.
int RunFloorServer(int Port, TWakeKind Wake) {
  auto* S = new TFloorServer(Wake);  // lives until _exit
  S->Listener = ListenLoopback(Port);
  if (S->Listener < 0) {
    std::printf("error cannot listen\n");
    std::fflush(stdout);
    return 1;
  }
  ServeOnAcceptingThreads(S->Listener, [S](int Fd) { ServeFloorConnection(S, Fd); });
  std::thread([] {
    WaitForStdinEnd();
    _exit(0);
  }).detach();
  std::printf("ready\n");
  std::fflush(stdout);
  // The main thread: answers every request handed to it.
  const std::string Answer = KivAnswerBytes(0);
  std::vector<TFloorConnectionRef> Taken;
  for (;;) {
    S->Requests.TakeAll(Taken);
    for (const TFloorConnectionRef& C : Taken) SendAll(C->Fd, Answer);
  }
}

// --- Client ----------------------------------------------------------------------------

TFloorClient::TFloorClient(int Port, bool Kept, TWakeKind Wake,
                           std::shared_ptr<THandOff<TFloorClient*>> Done)
    : FPort(Port), FKept(Kept), FDone(std::move(Done)), FExchange(Wake) {
  // Kept mode uses one connection for every request, made here; a failure throws before the reader
  // thread exists.
  if (FKept) {
    FKeptFd = ConnectLoopback(FPort);
    if (FKeptFd < 0) throw std::runtime_error("cannot connect to the design-floor server");
  }
  FReader = std::thread([this] { Read(); });
}

// Kept: the shutdown makes the reader's read fail, and FStopping keeps it from posting. Otherwise
// the posted -1 tells the reader to return.
TFloorClient::~TFloorClient() {
  FStopping = true;
  if (FKept)
    ::shutdown(FKeptFd, SHUT_RDWR);  // the reader's read ends
  else
    FExchange.Post(-1);
  FReader.join();
  if (FKeptFd >= 0) ::close(FKeptFd);
  if (FRequestFd >= 0) ::close(FRequestFd);
}

// Each request gets the next code. Without Kept it opens a connection per request and hands its
// descriptor to the reader; on a failed send that descriptor is closed and nothing is posted.
bool TFloorClient::Send() {
  const std::string Request = KivRequestBytes(FCode++);
  if (FKept) return SendAll(FKeptFd, Request);
  FRequestFd = ConnectLoopback(FPort);
  if (FRequestFd < 0) return false;
  if (!SendAll(FRequestFd, Request)) {
    ::close(FRequestFd);
    FRequestFd = -1;
    return false;
  }
  FExchange.Post(FRequestFd);
  return true;
}

// Without Kept the request's connection is closed once its answer was read; the result is what the
// reader recorded.
bool TFloorClient::Finish() {
  if (!FKept && FRequestFd >= 0) {
    ::close(FRequestFd);
    FRequestFd = -1;
  }
  return FAnswered;
}

// Without Kept the reader serves only the newest descriptor posted and clears Buffer, since
// leftover bytes belong to an earlier connection. With Kept, Buffer carries over between answers.
void TFloorClient::Read() {
  std::string Buffer;
  std::vector<int> Taken;
  for (;;) {
    int Fd = FKeptFd;
    if (!FKept) {
      FExchange.TakeAll(Taken);
      Fd = Taken.back();
      if (Fd < 0) return;
      Buffer.clear();
    }
    FAnswered = ReadLines(Fd, Buffer, kKivAnswerLineCount);
    // A lost kept connection still posts once, unless stopping, so the waiting caller wakes and
    // Finish reports false.
    if (FKept && !FAnswered) {  // the connection is gone
      if (!FStopping) FDone->Post(this);
      return;
    }
    FDone->Post(this);
  }
}

TFloorRoundTrip::TFloorRoundTrip(int Port, bool Kept, TWakeKind Wake)
    : FDone(std::make_shared<THandOff<TFloorClient*>>(Wake)), FClient(Port, Kept, Wake, FDone) {}

// Returns -1 when the send fails or no answer came; the time runs from the call's start to when
// Done is taken.
double TFloorRoundTrip::RoundTrip() {
  const TCallTimer Call;
  if (!FClient.Send()) return -1;
  FSend = Call.Stop();
  FDone->TakeAll(FTaken);
  // The answer counts once the main thread has it, as the library's does
  // (its OnAnswer runs there), not when the reader has read it.
  const TClock::time_point AnsweredAt = TClock::now();
  if (!FClient.Finish()) return -1;
  return std::chrono::duration<double, std::micro>(AnsweredAt - Call.Started()).count();
}

// Clients kept connections share one Done hand-off in a closed loop: each answer taken is followed
// by that client's next send until End. Answers before MeasureFrom, 500 ms after the start, are
// left out of the rate: with Seconds 2 only answers between 0.5 s and 2.5 s count.
double FloorThroughput(int Port, int Clients, double Seconds, TWakeKind Wake, int& Failures,
                       pid_t ServerPid, TRateCost& Cost) {
  auto Done = std::make_shared<THandOff<TFloorClient*>>(Wake);
  std::vector<std::unique_ptr<TFloorClient>> Peers;
  for (int I = 0; I < Clients; ++I)
    Peers.push_back(std::make_unique<TFloorClient>(Port, true, Wake, Done));
  std::vector<TClock::time_point> Answered;
  const TCpuMeter Cpu(ServerPid);
  const auto Start = TClock::now();
  const auto MeasureFrom = Start + std::chrono::milliseconds(500);
  const auto End = MeasureFrom + std::chrono::duration_cast<TClock::duration>(
                                     std::chrono::duration<double>(Seconds));
  Failures = 0;
  int InFlight = 0;
  for (auto& P : Peers) P->Send() ? ++InFlight : ++Failures;
  std::vector<TFloorClient*> Taken;
  while (InFlight > 0) {
    Done->TakeAll(Taken);
    const TClock::time_point Now = TClock::now();  // these answers reached the main thread
    const bool Sending = Now < End;
    for (TFloorClient* C : Taken) {
      --InFlight;
      if (C->Finish())
        Answered.push_back(Now);
      else
        ++Failures;
      // After End nothing is sent, so the loop ends once every request in flight has been taken.
      if (Sending) C->Send() ? ++InFlight : ++Failures;
    }
  }
  // Cost is spread over every answer, including those before MeasureFrom and after End.
  Cost = Cpu.Cost(Answered.size());
  Peers.clear();
  const auto Answers = std::count_if(Answered.begin(), Answered.end(), [&](TClock::time_point T) {
    return T >= MeasureFrom && T < End;
  });
  return static_cast<double>(Answers) / Seconds;
}

}  // namespace KivTrans2::Bench
