// kivtrans2-bench: KivTrans2 against the design floor (plain sockets making
// exactly the design's thread hand-offs), a plain-socket exchange, ZeroMQ
// REQ/REP and nng REQ/REP on loopback, in one run, so the figures compare as
// ratios.
//
//   kivtrans2-bench [--rounds N] [--scale F] [--connections N] [--json PATH]
//                   [--only TEXT]
//
// --scale multiplies every sample count and measuring window; --only runs the
// cases whose name holds TEXT ("kept", "FS", "32 clients", "scale", ...).
//
// Every server runs in a child process of this program. Latency cases are run
// in rounds (each case a slice of its samples per round) so that a burst of
// load on a shared machine spreads over all of them. Requests are spaced by a
// random pause of 2 to 4 ms, the same for every case. Prints one table and
// writes the same as JSON.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <KivTrans2/KivTrans2.h>
#include "bench_floor.h"
#include "bench_support.h"
#include "support/sshfs_share.h"

#ifdef KIVTRANS2_BENCH_ZMQ
#include <zmq.h>
#endif
#ifdef KIVTRANS2_BENCH_NNG
#include <nng/nng.h>
#include <nng/protocol/reqrep0/req.h>
#endif

#ifndef KIVTRANS2_BENCH_RESULTS
#define KIVTRANS2_BENCH_RESULTS "bench/results"
#endif

namespace KivTrans2::Bench {

int RunChild(const std::vector<std::string>& Args);

namespace {

// --- Options ----------------------------------------------------------------------------

struct TOptions {
  int Rounds = 4;
  double Scale = 1.0;  // multiplies sample counts and measuring windows
  int Connections = 1000;
  std::string JsonPath = std::string(KIVTRANS2_BENCH_RESULTS) + "/latest.json";
  std::string Only;  // run only the cases whose name holds this text

  bool Wanted(const std::string& Case) const {
    return Only.empty() || Case.find(Only) != std::string::npos;
  }
};

int Scaled(const TOptions& O, int N) {
  return std::max(1, static_cast<int>(N * O.Scale));
}

// --- Round-trip clients -----------------------------------------------------------------

class TRoundTripClient {
 public:
  virtual ~TRoundTripClient() = default;
  // One request and its answer; the time in microseconds, or < 0 on failure.
  virtual double RoundTrip() = 0;
  // How long the last RoundTrip's sending call held the application's thread,
  // where measured.
  virtual TCallTime SendCall() const { return {}; }
};

std::string RequestBytes() {
  std::string Out;
  for (int I = 0; I < kRequestLines; ++I) Out += RequestLine(I) + "\r\n";
  return Out;
}

class TRawClient : public TRoundTripClient {
 public:
  explicit TRawClient(int Port) : FFd(ConnectLoopback(Port)), FRequest(RequestBytes()) {
    if (FFd < 0) throw std::runtime_error("cannot connect to the plain-socket server");
  }
  ~TRawClient() override { ::close(FFd); }
  double RoundTrip() override {
    auto Start = TClock::now();
    if (!SendAll(FFd, FRequest) || !ReadLines(FFd, FBuffer, kAnswerLines)) return -1;
    return MicrosSince(Start);
  }

 private:
  int FFd;
  std::string FRequest;
  std::string FBuffer;
};

// The plain-socket exchange with a connection per request, against the same
// server (a thread per accepted connection, as KivTrans2's TCP server has).
class TRawConnectClient : public TRoundTripClient {
 public:
  explicit TRawConnectClient(int Port) : FPort(Port), FRequest(RequestBytes()) {}
  double RoundTrip() override {
    auto Start = TClock::now();
    int Fd = ConnectLoopback(FPort);
    if (Fd < 0) return -1;
    std::string Buffer;
    const bool Ok = SendAll(Fd, FRequest) && ReadLines(Fd, Buffer, kAnswerLines);
    ::close(Fd);
    return Ok ? MicrosSince(Start) : -1;
  }

 private:
  int FPort;
  std::string FRequest;
};

// A plain-socket client that speaks KivTrans2's TCP conversation: one send for
// the whole request, reads until the answer's "@end".
// Unless Kept, it connects (and closes) for every request, as a
// KivTrans2 client with AutoConnect does.
class TRawKivClient : public TRoundTripClient {
 public:
  TRawKivClient(int Port, bool Kept) : FPort(Port), FFd(Kept ? ConnectLoopback(Port) : -1) {
    if (Kept && FFd < 0) throw std::runtime_error("cannot connect to the KivTrans2 server");
  }
  ~TRawKivClient() override {
    if (FFd >= 0) ::close(FFd);
  }
  double RoundTrip() override {
    auto Start = TClock::now();
    const bool Kept = FFd >= 0;
    const int Fd = Kept ? FFd : ConnectLoopback(FPort);
    if (Fd < 0) return -1;
    std::string Request = "@request\r\n@cod " + std::to_string(++FCode) + "\r\n@prior1\r\n";
    for (int I = 0; I < kRequestLines; ++I)
      Request += std::string(1, kDataLineMarker) + RequestLine(I) + "\r\n";
    Request += "@end\r\n";
    // "@answer", "@cod", the data lines, "@end".
    if (!Kept) FBuffer.clear();  // a new connection starts with nothing pending
    const bool Ok = SendAll(Fd, Request) && ReadLines(Fd, FBuffer, kAnswerLines + 3);
    if (!Kept) ::close(Fd);
    return Ok ? MicrosSince(Start) : -1;
  }

 private:
  int FPort;
  int FFd;
  int FCode = 0;
  std::string FBuffer;
};

#ifdef KIVTRANS2_BENCH_ZMQ
class TZmqClient : public TRoundTripClient {
 public:
  explicit TZmqClient(int Port) : FRequest(RequestBytes()), FBuffer(64 * 1024) {
    FContext = zmq_ctx_new();
    FSocket = zmq_socket(FContext, ZMQ_REQ);
    const std::string Endpoint = "tcp://127.0.0.1:" + std::to_string(Port);
    int Limit = 10000;  // ms: a lost answer fails the sample instead of the run
    zmq_setsockopt(FSocket, ZMQ_RCVTIMEO, &Limit, sizeof Limit);
    if (zmq_connect(FSocket, Endpoint.c_str()) != 0)
      throw std::runtime_error("cannot connect to the ZeroMQ server");
  }
  ~TZmqClient() override {
    int Zero = 0;
    zmq_setsockopt(FSocket, ZMQ_LINGER, &Zero, sizeof Zero);
    zmq_close(FSocket);
    zmq_ctx_term(FContext);
  }
  double RoundTrip() override {
    auto Start = TClock::now();
    if (zmq_send(FSocket, FRequest.data(), FRequest.size(), 0) < 0) return -1;
    if (zmq_recv(FSocket, FBuffer.data(), FBuffer.size(), 0) < 0) return -1;
    return MicrosSince(Start);
  }

 private:
  void* FContext = nullptr;
  void* FSocket = nullptr;
  std::string FRequest;
  std::vector<char> FBuffer;
};
#endif

#ifdef KIVTRANS2_BENCH_NNG
class TNngClient : public TRoundTripClient {
 public:
  explicit TNngClient(int Port) : FRequest(RequestBytes()), FBuffer(64 * 1024) {
    if (nng_req0_open(&FSocket) != 0) throw std::runtime_error("cannot open an nng socket");
    nng_setopt_ms(FSocket, NNG_OPT_RECVTIMEO, 10000);  // a lost answer fails the sample
    const std::string Endpoint = "tcp://127.0.0.1:" + std::to_string(Port);
    if (nng_dial(FSocket, Endpoint.c_str(), nullptr, 0) != 0) {
      nng_close(FSocket);
      throw std::runtime_error("cannot connect to the nng server");
    }
  }
  ~TNngClient() override { nng_close(FSocket); }
  double RoundTrip() override {
    auto Start = TClock::now();
    if (nng_send(FSocket, FRequest.data(), FRequest.size(), 0) != 0) return -1;
    size_t Size = FBuffer.size();
    if (nng_recv(FSocket, FBuffer.data(), &Size, 0) != 0) return -1;
    return MicrosSince(Start);
  }

 private:
  nng_socket FSocket;
  std::string FRequest;
  std::vector<char> FBuffer;
};
#endif

class TFloorClientCase : public TRoundTripClient {
 public:
  TFloorClientCase(int Port, bool Kept, TWakeKind Wake) : FFloor(Port, Kept, Wake) {}
  double RoundTrip() override { return FFloor.RoundTrip(); }
  TCallTime SendCall() const override { return FFloor.SendCall(); }

 private:
  TFloorRoundTrip FFloor;
};

// A plain write of the bytes Request() writes on a kept connection (the whole
// request of KivTrans2's conversation, one send); the time of that write is
// the sample. The answer is read untimed.
class TPlainWriteClient : public TRoundTripClient {
 public:
  explicit TPlainWriteClient(int Port) : FFd(ConnectLoopback(Port)) {
    if (FFd < 0) throw std::runtime_error("cannot connect to the plain server");
  }
  ~TPlainWriteClient() override { ::close(FFd); }
  double RoundTrip() override {
    const std::string Request = KivRequestBytes(++FCode);
    const TCallTimer Call;
    if (!SendAll(FFd, Request)) return -1;
    FWrite = Call.Stop();
    return ReadLines(FFd, FBuffer, kKivAnswerLineCount) ? FWrite.Us : -1;
  }
  TCallTime SendCall() const override { return FWrite; }

 private:
  int FFd;
  TCallTime FWrite;
  int FCode = 0;
  std::string FBuffer;
};

// A KivTrans2 client as an application writes one: the request body in
// OnRequest, the answer read in OnAnswer, the next request after OnTransEnd.
class TKivRoundTrip : public TRoundTripClient {
 public:
  // TCP to 127.0.0.1:Port when Dir is empty, else FS mode in Dir.
  TKivRoundTrip(int Port, const std::string& Dir, bool AutoConnect)
      : FConnection(nullptr), FClient(nullptr) {
    if (Dir.empty()) {
      FConnection.SetHost("127.0.0.1");
      FConnection.SetPort(Port);
      FConnection.SetAutoConnect(AutoConnect);
      if (!AutoConnect) FConnection.Connect();
    } else {
      FConnection.SetUseTCP(false);
      FConnection.SetServerDir(Dir);
    }
    FClient.SetConnection(&FConnection);
    // The lines are made once: building them is the application's work, not
    // the library's, and the other clients send bytes made beforehand too.
    static const std::vector<std::string> Lines = [] {
      std::vector<std::string> Out;
      for (int I = 0; I < kRequestLines; ++I) Out.push_back(RequestLine(I));
      return Out;
    }();
    static const std::vector<std::string> Expected = [] {
      std::vector<std::string> Out;
      for (int I = 0; I < kAnswerLines; ++I) Out.push_back(AnswerLine(I));
      return Out;
    }();
    FClient.OnRequest = [](TKivClient* C) {
      for (const std::string& Line : Lines) C->WriteLine(Line);
    };
    FClient.OnAnswer = [this](TKivClient* C, bool& Success) {
      // The answer is in the application's hands from here, as the design
      // floor's answer is when its main thread wakes.
      FAnsweredAt = TClock::now();
      int Good = 0;
      for (int I = 0; I < kAnswerLines && !C->IsEOF(); ++I)
        if (C->ReadLine() == Expected[static_cast<size_t>(I)]) ++Good;
      FAnswered = Good == kAnswerLines;
      if (FAnswered && AnswerLog) AnswerLog->push_back(FAnsweredAt);
    };
    FClient.OnTransEnd = [this](TKivClient*, bool) { FEnded = true; };
  }

  // Starts an exchange without waiting for it.
  void Send() {
    FEnded = FAnswered = false;
    try {
      FClient.Request();
    } catch (...) {
      FEnded = true;  // nothing started
      throw;
    }
  }
  bool Ended() const { return FEnded; }
  TCallTime SendCall() const override { return FSendCall; }
  // When set, the time of every good answer is added to it.
  std::vector<TClock::time_point>* AnswerLog = nullptr;

  double RoundTrip() override {
    const TCallTimer Call;
    Send();
    FSendCall = Call.Stop();
    if (!ProcessMessagesUntil([&] { return FEnded; }, 20000) || !FAnswered) return -1;
    return std::chrono::duration<double, std::micro>(FAnsweredAt - Call.Started()).count();
  }

 private:
  TKivConnection FConnection;
  TKivClient FClient;
  bool FEnded = true, FAnswered = false;  // no exchange yet
  TCallTime FSendCall;
  TClock::time_point FAnsweredAt;
};

// --- Results ----------------------------------------------------------------------------

struct TResult {
  std::string Name;
  std::optional<TStats> Latency;
  int Failures = 0;
  std::optional<double> Rate;       // per second
  std::optional<double> RateLimit;  // the design limit of that rate
  std::string Note;
  std::map<std::string, double> Extra;  // further figures, for the JSON
  bool Skipped = false;
};

// --- Latency cases ----------------------------------------------------------------------

struct TLatencyCase {
  std::string Name;
  std::vector<std::string> ServerArgs;  // empty: the case cannot run here
  std::function<std::unique_ptr<TRoundTripClient>(int Port)> MakeClient;
  int Samples = 0;
  std::string SkipNote;
  std::vector<double> Results;
  std::vector<double> SendCalls;        // the sending call's own time, where measured
  std::vector<double> UnswitchedCalls;  // those of SendCalls not switched out
  int Failures = 0;
};

TLatencyCase LatencyCase(std::string Name, std::vector<std::string> ServerArgs,
                         std::function<std::unique_ptr<TRoundTripClient>(int Port)> MakeClient,
                         int Samples, std::string SkipNote = "") {
  TLatencyCase C;
  C.Name = std::move(Name);
  C.ServerArgs = std::move(ServerArgs);
  C.MakeClient = std::move(MakeClient);
  C.Samples = Samples;
  C.SkipNote = std::move(SkipNote);
  return C;
}

class TThinkTime {
 public:
  void Pause() { std::this_thread::sleep_for(std::chrono::microseconds(FPause(FRandom))); }

 private:
  std::mt19937 FRandom{20261211};
  std::uniform_int_distribution<int> FPause{2000, 4000};
};

void RunLatencySlice(TLatencyCase& C, int Samples, TThinkTime& Think) {
  TServer Server = StartServer(C.ServerArgs);
  std::unique_ptr<TRoundTripClient> Client = C.MakeClient(Server.Port);
  for (int I = 0; I < 10; ++I) {  // warm-up: connections, caches, the first ticks
    Think.Pause();
    Client->RoundTrip();
  }
  for (int I = 0; I < Samples; ++I) {
    Think.Pause();
    double Us = Client->RoundTrip();
    if (Us < 0) {
      ++C.Failures;
      continue;
    }
    C.Results.push_back(Us);
    if (const TCallTime Call = Client->SendCall(); Call.Us >= 0) {
      C.SendCalls.push_back(Call.Us);
      if (!Call.Switched) C.UnswitchedCalls.push_back(Call.Us);
    }
  }
  Client.reset();
  Server.Child->Stop();
}

// --- Throughput -------------------------------------------------------------------------

// Answers per second for Clients kept connections that each send their next
// request as soon as the previous exchange has ended. Cost gets the whole
// run's answers and the CPU time of both processes.
double Throughput(const std::vector<std::string>& ServerArgs, int Clients, double Seconds,
                  int& Failures, TRateCost& Cost) {
  TServer Server = StartServer(ServerArgs);
  std::vector<std::unique_ptr<TKivRoundTrip>> Peers;
  std::vector<TClock::time_point> Answered;
  for (int I = 0; I < Clients; ++I) {
    Peers.push_back(std::make_unique<TKivRoundTrip>(Server.Port, "", false));
    Peers.back()->AnswerLog = &Answered;
  }
  const TCpuMeter Cpu(Server.Child->Pid());
  auto Start = TClock::now();
  auto MeasureFrom = Start + std::chrono::milliseconds(500);
  auto End = MeasureFrom +
             std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(Seconds));
  Failures = 0;
  bool Sending = true;
  for (;;) {
    const auto Now = TClock::now();
    if (Now >= End) Sending = false;
    bool AllEnded = true;
    for (size_t I = 0; I < Peers.size(); ++I) {
      if (!Peers[I]->Ended()) {
        AllEnded = false;
        continue;
      }
      if (Sending) {
        try {
          Peers[I]->Send();
          AllEnded = false;
        } catch (const std::exception&) {
          ++Failures;
        }
      }
    }
    if (!Sending && AllEnded) break;
    if (!Sending && Now > End + std::chrono::seconds(20)) break;
    CheckSynchronize(5);
  }
  Cost = Cpu.Cost(Answered.size());
  Peers.clear();
  Server.Child->Stop();
  // Counted by when each answer arrived, not by when this loop noticed it.
  const auto Answers = std::count_if(Answered.begin(), Answered.end(), [&](TClock::time_point T) {
    return T >= MeasureFrom && T < End;
  });
  return static_cast<double>(Answers) / Seconds;
}

// --- Waiting clients --------------------------------------------------------------------

// CPU time that this process spends per second while one exchange waits for an
// answer that does not come (the server ticks once an hour), in percent of one
// core.
double WaitingCpuPercent(const std::vector<std::string>& ServerArgs, const std::string& Dir,
                         double Seconds) {
  TServer Server = StartServer(ServerArgs);
  auto Client = std::make_unique<TKivRoundTrip>(Server.Port, Dir, true);
  Client->Send();
  auto Pump = [](double For) {
    auto Until = TClock::now() +
                 std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(For));
    while (TClock::now() < Until) CheckSynchronize(100);
  };
  Pump(0.2);  // the wait has begun
  const double Cpu0 = ProcessCpuSeconds();
  const auto T0 = TClock::now();
  Pump(Seconds);
  const double Cpu = ProcessCpuSeconds() - Cpu0;
  const double Wall = std::chrono::duration<double>(TClock::now() - T0).count();
  Client.reset();  // cancels the wait
  Server.Child->Stop();
  return 100.0 * Cpu / Wall;
}

// CPU time that an idle server (no client at all) spends per second, in
// percent of one core.
double IdleServerCpuPercent(const std::vector<std::string>& ServerArgs, double Seconds) {
  TServer Server = StartServer(ServerArgs);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // past the start
  const double Cpu0 = ProcessCpuSeconds(Server.Child->Pid());
  const auto T0 = TClock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(Seconds));
  const double Cpu = ProcessCpuSeconds(Server.Child->Pid()) - Cpu0;
  const double Wall = std::chrono::duration<double>(TClock::now() - T0).count();
  Server.Child->Stop();
  return 100.0 * Cpu / Wall;
}

// --- Many idle connections --------------------------------------------------------------

struct TScaleResult {
  int Opened = 0;
  double AcceptMs = 0;
  bool AllAccepted = false;
  double RssBeforeMiB = 0, RssMiB = 0;
  int ThreadsBefore = 0, Threads = 0;
  std::vector<double> Single, Among;
  long OpenFilesLimit = 0;
};

TScaleResult Scale(const TOptions& O, TThinkTime& Think) {
  TScaleResult R;
  TServer Server = StartServer({"kiv-tcp", "{port}", "1", "1"});
  const pid_t Pid = Server.Child->Pid();
  auto Measure = [&](std::vector<double>& Out, int Samples) {
    TKivRoundTrip Client(Server.Port, "", false);
    for (int I = 0; I < 10; ++I) {
      Think.Pause();
      Client.RoundTrip();
    }
    for (int I = 0; I < Samples; ++I) {
      Think.Pause();
      double Us = Client.RoundTrip();
      if (Us >= 0) Out.push_back(Us);
    }
  };
  Measure(R.Single, Scaled(O, 300));
  // The measuring client's connection has gone; its server thread ends soon.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ProcessMemory(Pid, R.RssBeforeMiB, R.ThreadsBefore);
  const int FilesBefore = ProcessOpenFiles(Pid);

  std::vector<int> Fds;
  const auto Start = TClock::now();
  for (int I = 0; I < O.Connections; ++I) {
    int Fd = ConnectLoopback(Server.Port);
    if (Fd < 0) break;
    Fds.push_back(Fd);
  }
  R.Opened = static_cast<int>(Fds.size());
  // Accepted means: the server holds a socket for each (a connection thread
  // takes each one as it is accepted).
  const auto Deadline = Start + std::chrono::seconds(60);
  while (TClock::now() < Deadline) {
    if (FilesBefore >= 0 && ProcessOpenFiles(Pid) >= FilesBefore + R.Opened) {
      R.AllAccepted = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  R.AcceptMs = MicrosSince(Start) / 1000.0;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the threads settle
  ProcessMemory(Pid, R.RssMiB, R.Threads);
  Measure(R.Among, Scaled(O, 300));
  for (int Fd : Fds) ::close(Fd);
  Server.Child->Stop();
  return R;
}

// --- Output -----------------------------------------------------------------------------

std::string Fixed(double V, int Decimals) {
  char Buffer[64];
  std::snprintf(Buffer, sizeof Buffer, "%.*f", Decimals, V);
  return Buffer;
}

std::string JsonText(const std::string& S) {
  std::string Out = "\"";
  for (char C : S) {
    if (C == '"' || C == '\\') {
      Out += '\\';
      Out += C;
    } else if (static_cast<unsigned char>(C) < 0x20) {
      char Buffer[8];
      std::snprintf(Buffer, sizeof Buffer, "\\u%04x", C);
      Out += Buffer;
    } else {
      Out += C;
    }
  }
  return Out + "\"";
}

std::string JsonNumber(double V) {
  std::ostringstream Out;
  Out.precision(6);
  Out << V;
  return Out.str();
}

struct TReport {
  TMachineInfo Machine;
  double LoadBefore = 0, LoadAfter = 0;
  std::string Started;
  std::vector<TResult> Results;
  std::vector<std::pair<std::string, std::string>> Targets;  // text, verdict
  const TResult* Baseline = nullptr;
  const TResult* Zmq = nullptr;
  // The design floor of each connection kind and with 32 clients, and the
  // faster of ZeroMQ and nng.
  const TResult* FloorKept = nullptr;
  const TResult* FloorConnect = nullptr;
  const TResult* FloorRate = nullptr;
  const TResult* Peer = nullptr;
  std::vector<std::string> Explanations;  // printed under the table
};

std::optional<double> Ratio(const TResult& R, const TResult* To) {
  if (!R.Latency || !To || !To->Latency || To->Latency->P50 <= 0) return std::nullopt;
  return R.Latency->P50 / To->Latency->P50;
}

// The floor's rate a many-client case is set against: the floor's samples
// around it where there are, else the 32-client floor's row.
double RateFloorOf(const TReport& Rep, const TResult& R) {
  if (auto It = R.Extra.find("floor_rate_per_s"); It != R.Extra.end()) return It->second;
  return Rep.FloorRate && Rep.FloorRate->Rate ? *Rep.FloorRate->Rate : 0;
}

// Latency: p50 over the floor of the same connection kind. Rate: rate over the
// floor's rate (the samples around it).
std::optional<double> FloorRatio(const TReport& Rep, const TResult& R) {
  if (R.Rate && R.Name.find(" clients, ") != std::string::npos) {
    const double Floor = RateFloorOf(Rep, R);
    if (Floor > 0) return *R.Rate / Floor;
  }
  const bool PerRequest = R.Name.find("connect/request") != std::string::npos;
  return Ratio(R, PerRequest ? Rep.FloorConnect : Rep.FloorKept);
}

void PrintTable(const TReport& Rep) {
  std::printf("\n%-56s %10s %10s %10s %8s %8s  %s\n", "case", "p50 us", "p99 us", "rate /s",
              "x floor", "x peer", "note");
  std::printf("%s\n", std::string(130, '-').c_str());
  for (const TResult& R : Rep.Results) {
    auto Cell = [](const std::optional<double>& V, int Decimals) {
      return V ? Fixed(*V, Decimals) : std::string("-");
    };
    std::optional<double> P50, P99;
    if (R.Latency) {
      P50 = R.Latency->P50;
      P99 = R.Latency->P99;
    }
    std::string Note = R.Note;
    if (R.Rate && R.RateLimit)
      Note = "limit " + Fixed(*R.RateLimit, 0) + "/s (" + Fixed(100 * *R.Rate / *R.RateLimit, 1) +
             "%)" + (Note.empty() ? "" : "; " + Note);
    if (R.Failures) Note += (Note.empty() ? "" : "; ") + std::to_string(R.Failures) + " failed";
    std::printf("%-56s %10s %10s %10s %8s %8s  %s\n", R.Name.c_str(), Cell(P50, 1).c_str(),
                Cell(P99, 1).c_str(), Cell(R.Rate, 1).c_str(), Cell(FloorRatio(Rep, R), 2).c_str(),
                Cell(Ratio(R, Rep.Peer), 2).c_str(), Note.c_str());
  }
  std::printf(
      "\nx floor: p50 over the design floor's of the same connection kind (rates: rate over the "
      "floor's with as many clients); x peer: p50 over the faster of ZeroMQ and nng.\n");
  for (const std::string& Line : Rep.Explanations) std::printf("%s\n", Line.c_str());
  std::printf("\nTargets:\n");
  for (const auto& [Text, Verdict] : Rep.Targets)
    std::printf("  %-8s %s\n", Verdict.c_str(), Text.c_str());
  std::printf("\nMachine: %s, %d cores, %.1f GiB, %s; load average %.2f before, %.2f after\n",
              Rep.Machine.Cpu.c_str(), Rep.Machine.Cores, Rep.Machine.MemoryGiB,
              Rep.Machine.Kernel.c_str(), Rep.LoadBefore, Rep.LoadAfter);
}

void WriteJson(const TReport& Rep, const std::string& Path) {
  std::ostringstream J;
  J << "{\n  \"started\": " << JsonText(Rep.Started) << ",\n";
  J << "  \"machine\": {\"cpu\": " << JsonText(Rep.Machine.Cpu)
    << ", \"cores\": " << Rep.Machine.Cores
    << ", \"memory_gib\": " << JsonNumber(Rep.Machine.MemoryGiB)
    << ", \"kernel\": " << JsonText(Rep.Machine.Kernel)
    << ", \"load_before\": " << JsonNumber(Rep.LoadBefore)
    << ", \"load_after\": " << JsonNumber(Rep.LoadAfter) << "},\n";
  J << "  \"cases\": [\n";
  for (size_t I = 0; I < Rep.Results.size(); ++I) {
    const TResult& R = Rep.Results[I];
    J << "    {\"case\": " << JsonText(R.Name);
    if (R.Skipped) J << ", \"skipped\": true";
    if (R.Latency)
      J << ", \"samples\": " << R.Latency->Count << ", \"p50_us\": " << JsonNumber(R.Latency->P50)
        << ", \"p99_us\": " << JsonNumber(R.Latency->P99);
    if (R.Failures) J << ", \"failures\": " << R.Failures;
    if (R.Rate) J << ", \"rate_per_s\": " << JsonNumber(*R.Rate);
    if (R.RateLimit) J << ", \"rate_limit_per_s\": " << JsonNumber(*R.RateLimit);
    if (auto B = Ratio(R, Rep.Baseline)) J << ", \"ratio_to_baseline\": " << JsonNumber(*B);
    if (auto Z = Ratio(R, Rep.Zmq)) J << ", \"ratio_to_zmq\": " << JsonNumber(*Z);
    if (auto F = FloorRatio(Rep, R)) J << ", \"ratio_to_floor\": " << JsonNumber(*F);
    if (auto P = Ratio(R, Rep.Peer)) J << ", \"ratio_to_peer\": " << JsonNumber(*P);
    for (const auto& [Key, Value] : R.Extra)
      J << ", " << JsonText(Key) << ": " << JsonNumber(Value);
    if (!R.Note.empty()) J << ", \"note\": " << JsonText(R.Note);
    J << "}" << (I + 1 < Rep.Results.size() ? "," : "") << "\n";
  }
  J << "  ],\n  \"explanations\": [\n";
  for (size_t I = 0; I < Rep.Explanations.size(); ++I)
    J << "    " << JsonText(Rep.Explanations[I]) << (I + 1 < Rep.Explanations.size() ? "," : "")
      << "\n";
  J << "  ],\n  \"targets\": [\n";
  for (size_t I = 0; I < Rep.Targets.size(); ++I)
    J << "    {\"target\": " << JsonText(Rep.Targets[I].first)
      << ", \"verdict\": " << JsonText(Rep.Targets[I].second) << "}"
      << (I + 1 < Rep.Targets.size() ? "," : "") << "\n";
  J << "  ]\n}\n";
  std::error_code Ignored;
  std::filesystem::create_directories(std::filesystem::path(Path).parent_path(), Ignored);
  std::ofstream Out(Path);
  Out << J.str();
  if (Out)
    std::printf("Written: %s\n", Path.c_str());
  else
    std::printf("Could not write %s\n", Path.c_str());
}

std::string Verdict(bool Met) {
  return Met ? "met" : "MISSED";
}

// --- The run ----------------------------------------------------------------------------

// --- A network share ---------------------------------------------------------------------

// CPU time (seconds) of Pid and all its descendants.
double TreeCpuSeconds(pid_t Pid) {
  std::map<pid_t, std::vector<pid_t>> Children;
  for (const auto& Entry : std::filesystem::directory_iterator("/proc")) {
    const std::string Name = Entry.path().filename().string();
    if (Name.empty() || !std::isdigit(static_cast<unsigned char>(Name[0]))) continue;
    std::ifstream Stat(Entry.path() / "stat");
    std::string Line;
    if (!std::getline(Stat, Line)) continue;
    const size_t Close = Line.rfind(')');
    if (Close == std::string::npos) continue;
    std::istringstream Rest(Line.substr(Close + 2));
    std::string State;
    pid_t Parent = 0;
    Rest >> State >> Parent;
    Children[Parent].push_back(static_cast<pid_t>(std::stoi(Name)));
  }
  double Total = 0;
  std::vector<pid_t> Todo{Pid};
  while (!Todo.empty()) {
    pid_t P = Todo.back();
    Todo.pop_back();
    Total += std::max(0.0, ProcessCpuSeconds(P));
    for (pid_t C : Children[P]) Todo.push_back(C);
  }
  return Total;
}

// The file exchange on a directory mounted twice with sshfs (default options)
// from an SFTP server on loopback: the server on one mount, the client on the
// other, as two machines on a network. Requests come after a random pause of
// 100 to 300 ms, so the server idles between them (and its listing cache goes
// stale). CPU figures add the share's own processes: the sshfs of the mount
// and the SFTP server's sessions.
void ShareCases(const TOptions& O, std::vector<TResult>& Results) {
  const char* Names[] = {"KivTrans2 FS (sshfs), Interval 25, 100-300 ms pauses",
                         "waiting client CPU, FS (sshfs)",
                         "idle server CPU, FS (sshfs), Interval 1, wake"};
  if (std::none_of(std::begin(Names), std::end(Names), [&](const char* N) { return O.Wanted(N); }))
    return;
  std::string Why;
  auto Share = Testing::TSshfsShare::Create({{"server", {}}, {"client", {}}}, Why);
  if (!Share) {
    TResult R;
    R.Name = "FS on sshfs";
    R.Skipped = true;
    R.Note = "skipped: " + Why;
    std::printf("%s: %s\n", R.Name.c_str(), R.Note.c_str());
    Results.push_back(std::move(R));
    return;
  }
  const std::string ServerDir = Share->Mount("server"), ClientDir = Share->Mount("client");
  const pid_t ServerFs = Share->MountPid("server"), ClientFs = Share->MountPid("client");
  const pid_t Sftp = Share->SshdPid();
  struct TShareCase {
    uint32_t Interval;
    bool Wake;
  };
  for (const TShareCase& C : {TShareCase{25, false}, TShareCase{1, true}, TShareCase{1, false}}) {
    TResult R;
    R.Name = "KivTrans2 FS (sshfs), Interval " + std::to_string(C.Interval) +
             (C.Wake ? ", wake" : "") + ", 100-300 ms pauses";
    if (!O.Wanted(R.Name)) continue;
    std::printf("%s (load %.2f)\n", R.Name.c_str(), LoadAverage());
    std::fflush(stdout);
    try {
      TServer Server =
          StartServer({"kiv-fs", ServerDir, std::to_string(C.Interval), C.Wake ? "1" : "0"});
      TKivRoundTrip Client(0, ClientDir, false);
      std::mt19937 Random(16);
      std::uniform_int_distribution<int> Pause(100, 300);
      std::vector<double> Samples;
      for (int I = 0; I < Scaled(O, 50); ++I) {
        std::this_thread::sleep_for(std::chrono::milliseconds(Pause(Random)));
        const double Us = Client.RoundTrip();
        if (Us < 0)
          ++R.Failures;
        else
          Samples.push_back(Us);
      }
      Server.Child->Stop();
      R.Latency = Summarise(Samples);
    } catch (const std::exception& E) {
      R.Note = E.what();
    }
    Results.push_back(std::move(R));
  }
  const double Seconds = std::max(2.0, 4.0 * O.Scale);
  if (O.Wanted("waiting client CPU, FS (sshfs)")) {
    std::printf("waiting client on sshfs (load %.2f)\n", LoadAverage());
    std::fflush(stdout);
    TResult R;
    R.Name = "waiting client CPU, FS (sshfs)";
    try {
      TServer Server = StartServer({"kiv-fs", ServerDir, "3600000", "0"});
      auto Client = std::make_unique<TKivRoundTrip>(0, ClientDir, false);
      Client->Send();
      auto Pump = [](double For) {
        auto Until = TClock::now() + std::chrono::duration_cast<TClock::duration>(
                                         std::chrono::duration<double>(For));
        while (TClock::now() < Until) CheckSynchronize(100);
      };
      Pump(0.3);
      const double Own0 = ProcessCpuSeconds(), Fs0 = ProcessCpuSeconds(ClientFs),
                   Sftp0 = TreeCpuSeconds(Sftp);
      const auto T0 = TClock::now();
      Pump(Seconds);
      const double Wall = std::chrono::duration<double>(TClock::now() - T0).count();
      const double Own = 100 * (ProcessCpuSeconds() - Own0) / Wall;
      const double Fs = 100 * (ProcessCpuSeconds(ClientFs) - Fs0) / Wall;
      const double SftpCpu = 100 * (TreeCpuSeconds(Sftp) - Sftp0) / Wall;
      Client.reset();
      Server.Child->Stop();
      R.Extra["cpu_percent_of_one_core"] = Own;
      R.Extra["sshfs_cpu_percent"] = Fs;
      R.Extra["sftp_server_cpu_percent"] = SftpCpu;
      R.Note = Fixed(Own, 2) + "% of one core; its sshfs " + Fixed(Fs, 2) + "%, SFTP server " +
               Fixed(SftpCpu, 2) + "%";
    } catch (const std::exception& E) {
      R.Note = E.what();
    }
    Results.push_back(std::move(R));
  }
  for (const TShareCase& C : {TShareCase{25, false}, TShareCase{1, false}, TShareCase{1, true}}) {
    TResult R;
    R.Name = "idle server CPU, FS (sshfs), Interval " + std::to_string(C.Interval) +
             (C.Wake ? ", wake" : "");
    if (!O.Wanted(R.Name)) continue;
    std::printf("%s (load %.2f)\n", R.Name.c_str(), LoadAverage());
    std::fflush(stdout);
    try {
      TServer Server =
          StartServer({"kiv-fs", ServerDir, std::to_string(C.Interval), C.Wake ? "1" : "0"});
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const pid_t Pid = Server.Child->Pid();
      const double Own0 = ProcessCpuSeconds(Pid), Fs0 = ProcessCpuSeconds(ServerFs),
                   Sftp0 = TreeCpuSeconds(Sftp);
      const auto T0 = TClock::now();
      std::this_thread::sleep_for(std::chrono::duration<double>(Seconds));
      const double Wall = std::chrono::duration<double>(TClock::now() - T0).count();
      const double Own = 100 * (ProcessCpuSeconds(Pid) - Own0) / Wall;
      const double Fs = 100 * (ProcessCpuSeconds(ServerFs) - Fs0) / Wall;
      const double SftpCpu = 100 * (TreeCpuSeconds(Sftp) - Sftp0) / Wall;
      Server.Child->Stop();
      R.Extra["cpu_percent_of_one_core"] = Own;
      R.Extra["sshfs_cpu_percent"] = Fs;
      R.Extra["sftp_server_cpu_percent"] = SftpCpu;
      R.Note = Fixed(Own, 1) + "% of one core; its sshfs " + Fixed(Fs, 1) + "%, SFTP server " +
               Fixed(SftpCpu, 1) + "%";
    } catch (const std::exception& E) {
      R.Note = E.what();
    }
    Results.push_back(std::move(R));
  }
}

constexpr char kBaselineName[] = "plain socket (baseline)";
constexpr char kZmqName[] = "ZeroMQ REQ/REP";
constexpr char kNngName[] = "nng REQ/REP";
constexpr char kFloorKeptName[] = "design floor, kept";
constexpr char kFloorConnectName[] = "design floor, connect/request";
constexpr char kFloorRateName[] = "32 clients, kept, design floor";
constexpr char kPlainWriteName[] = "diag: plain write of the request bytes, kept";

// The library's own hand-off: a thread's Synchronize of an empty call while
// the main thread waits in CheckSynchronize. One-way: until the call runs on
// the main thread; there and back: until Synchronize has returned.
void MeasureSynchronize(int Samples, TStats& OneWay, TStats& Both) {
  std::atomic<bool> Done{false};
  std::vector<double> To, Back;
  std::thread Worker([&] {
    for (int I = 0; I < Samples; ++I) {
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      const auto Start = TClock::now();
      TClock::time_point Ran;
      Synchronize([&] { Ran = TClock::now(); });
      Back.push_back(MicrosSince(Start));
      To.push_back(std::chrono::duration<double, std::micro>(Ran - Start).count());
    }
    Done = true;
  });
  while (!Done) CheckSynchronize(50);
  Worker.join();
  OneWay = Summarise(To);
  Both = Summarise(Back);
}

// How late a 1 ms timed wait on a condition variable ends, on a thread with the
// least timer slack, as the server's dispatch timer waits between spaced ticks.
TStats MeasureTimedWaitLateness(int Samples) {
  std::vector<double> Late;
  std::thread Waiter([&] {
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::mutex Lock;
    std::condition_variable Never;
    std::unique_lock<std::mutex> Held(Lock);
    for (int I = 0; I < Samples; ++I) {
      const auto Deadline = TClock::now() + std::chrono::milliseconds(1);
      Never.wait_until(Held, Deadline, [] { return false; });
      Late.push_back(std::chrono::duration<double, std::micro>(TClock::now() - Deadline).count());
    }
  });
  Waiter.join();
  return Summarise(Late);
}

std::string KivName(bool AutoConnect, uint32_t Interval, bool Wake) {
  return std::string("KivTrans2 TCP ") + (AutoConnect ? "connect/request" : "kept") +
         ", Interval " + std::to_string(Interval) + (Wake ? ", wake" : "");
}

// The sending call's figures of a latency case: its p50, and the p50 of the
// calls during which the calling thread was not switched out, with the share
// of those that were.
void SendCallFigures(const TLatencyCase& C, TResult& R) {
  const double All = Summarise(C.SendCalls).P50;
  const double Switched =
      1.0 - static_cast<double>(C.UnswitchedCalls.size()) / static_cast<double>(C.SendCalls.size());
  R.Extra["request_call_p50_us"] = All;
  R.Extra["request_call_switched_share"] = Switched;
  std::string Unswitched = "none unswitched";
  if (!C.UnswitchedCalls.empty()) {
    const double P50 = Summarise(C.UnswitchedCalls).P50;
    R.Extra["request_call_unswitched_p50_us"] = P50;
    Unswitched = Fixed(P50, 1) + " us unswitched";
  }
  const std::string Share = Fixed(100 * Switched, 0) + " % switched";
  if (C.Name == kPlainWriteName)
    R.Note = Unswitched + ", " + Share;
  else if (C.Name.find("design floor") != std::string::npos)
    R.Note = "its send " + Fixed(All, 1) + " us, " + Unswitched + ", " + Share;
  else
    R.Note = "Request() " + Fixed(All, 1) + " us, " + Unswitched + ", " + Share;
}

int Run(const TOptions& O) {
  TReport Rep;
  Rep.Machine = DescribeMachine();
  Rep.LoadBefore = LoadAverage();
  {
    std::time_t Now = std::time(nullptr);
    char Buffer[64];
    std::strftime(Buffer, sizeof Buffer, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&Now));
    Rep.Started = Buffer;
  }
  const long OpenFiles = RaiseOpenFilesLimit(O.Connections + 1024);
  std::printf("kivtrans2-bench: %d rounds, scale %.2f, load average %.2f, open files %ld\n",
              O.Rounds, O.Scale, Rep.LoadBefore, OpenFiles);

  // The FS cases' directory, on tmpfs where there is one.
  std::string FsRoot = "/dev/shm";
  struct stat St;
  if (::stat(FsRoot.c_str(), &St) != 0 || !S_ISDIR(St.st_mode)) FsRoot = "/tmp";
  const std::string Dir = FsRoot + "/kivtrans2-bench-" + std::to_string(::getpid());
  std::filesystem::create_directories(Dir);

  // The hand-offs: the cheapest wake available here makes the design floor.
  std::printf("hand-offs (load %.2f)\n", LoadAverage());
  std::fflush(stdout);
  const int HandOffSamples = Scaled(O, 1000);
  const std::pair<TWakeKind, const char*> Wakes[] = {
      {TWakeKind::Futex, "futex wait, no spin"},
      {TWakeKind::FutexSpin, "spin, then futex wait"},
      {TWakeKind::EventFd, "read/write on an eventfd"}};
  std::map<TWakeKind, TStats> HandOff;
  TWakeKind Wake = TWakeKind::Futex;
  for (const auto& [Kind, Note] : Wakes) {
    HandOff[Kind] = MeasureHandOff(Kind, HandOffSamples);
    if (HandOff[Kind].P50 < HandOff[Wake].P50) Wake = Kind;
  }
  const TStats FloorHandOff = HandOff[Wake];
  TStats SyncOneWay, SyncBoth;
  MeasureSynchronize(HandOffSamples, SyncOneWay, SyncBoth);
  const TStats TimedWaitLate = MeasureTimedWaitLateness(Scaled(O, 500));
  {
    TResult R;
    for (const auto& [Kind, Note] : Wakes) {
      R.Name = std::string("diag: hand-off to a sleeping thread, ") + WakeName(Kind);
      R.Latency = HandOff[Kind];
      R.Note = Note;
      Rep.Results.push_back(R);
    }
    R.Name = "diag: library Synchronize, to the main thread";
    R.Latency = SyncOneWay;
    R.Note = "until the call runs on the main thread";
    Rep.Results.push_back(R);
    R.Name = "diag: library Synchronize, there and back";
    R.Latency = SyncBoth;
    R.Note = "until Synchronize returns";
    Rep.Results.push_back(R);
    R.Name = "diag: a 1 ms timed wait ends late by";
    R.Latency = TimedWaitLate;
    R.Note = "the dispatch timer's pause between spaced ticks";
    Rep.Results.push_back(R);
  }
  const std::string WakeArg = WakeName(Wake);

  // Latency: the floor, the peers and the KivTrans2 settings.
  std::vector<TLatencyCase> Cases;
  for (bool Kept : {true, false})
    Cases.push_back(LatencyCase(
        Kept ? kFloorKeptName : kFloorConnectName, {"floor", "{port}", WakeArg},
        [Kept, Wake](int Port) { return std::make_unique<TFloorClientCase>(Port, Kept, Wake); },
        Scaled(O, 1000)));
  Cases.push_back(LatencyCase(
      kBaselineName, {"raw", "{port}"}, [](int Port) { return std::make_unique<TRawClient>(Port); },
      Scaled(O, 1000)));
#ifdef KIVTRANS2_BENCH_ZMQ
  Cases.push_back(LatencyCase(
      kZmqName, {"zmq", "{port}"}, [](int Port) { return std::make_unique<TZmqClient>(Port); },
      Scaled(O, 1000)));
#else
  Cases.push_back(
      LatencyCase(kZmqName, {}, nullptr, 0,
                  "skipped: built without ZeroMQ (install libzmq3-dev and reconfigure)"));
#endif
#ifdef KIVTRANS2_BENCH_NNG
  Cases.push_back(LatencyCase(
      kNngName, {"nng", "{port}"}, [](int Port) { return std::make_unique<TNngClient>(Port); },
      Scaled(O, 1000)));
#else
  Cases.push_back(LatencyCase(kNngName, {}, nullptr, 0,
                              "skipped: built without nng (install libnng-dev and reconfigure)"));
#endif
  const std::pair<uint32_t, bool> Settings[] = {{25, false}, {1, false}, {0, false},
                                                {25, true},  {1, true},  {0, true}};
  for (bool AutoConnect : {false, true}) {
    for (auto [Interval, Wake] : Settings) {
      Cases.push_back(LatencyCase(
          KivName(AutoConnect, Interval, Wake),
          {"kiv-tcp", "{port}", std::to_string(Interval), Wake ? "1" : "0"},
          [AutoConnect](int Port) {
            return std::make_unique<TKivRoundTrip>(Port, "", AutoConnect);
          },
          Scaled(O, Interval >= 5 ? 300 : 1000)));
    }
  }
  // Where the time goes: each side of KivTrans2 against a plain-socket peer
  // that speaks the same conversation, the plain exchange's own cost of a
  // connection per request, and a plain write of what Request() writes.
  Cases.push_back(LatencyCase(
      kPlainWriteName, {"kiv-peer", "{port}"},
      [](int Port) { return std::make_unique<TPlainWriteClient>(Port); }, Scaled(O, 1000)));
  Cases.push_back(LatencyCase(
      "diag: plain socket, connect/request", {"raw", "{port}"},
      [](int Port) { return std::make_unique<TRawConnectClient>(Port); }, Scaled(O, 1000)));
  for (bool Kept : {true, false})
    Cases.push_back(LatencyCase(
        std::string("diag: plain client ") + (Kept ? "kept" : "connect/request") +
            " -> KivTrans2 server, I1 wake",
        {"kiv-tcp", "{port}", "1", "1"},
        [Kept](int Port) { return std::make_unique<TRawKivClient>(Port, Kept); }, Scaled(O, 1000)));
  for (bool AutoConnect : {false, true})
    Cases.push_back(LatencyCase(
        std::string("diag: KivTrans2 client ") + (AutoConnect ? "connect/request" : "kept") +
            " -> plain server",
        {"kiv-peer", "{port}"},
        [AutoConnect](int Port) { return std::make_unique<TKivRoundTrip>(Port, "", AutoConnect); },
        Scaled(O, 1000)));
  for (bool Wake : {false, true}) {
    Cases.push_back(LatencyCase(
        std::string("KivTrans2 FS (") + FsRoot + "), Interval 1" + (Wake ? ", wake" : ""),
        {"kiv-fs", Dir, "1", Wake ? "1" : "0"},
        [Dir](int) { return std::make_unique<TKivRoundTrip>(0, Dir, false); }, Scaled(O, 500)));
  }

  // The references stay in every run: the ratios need them.
  auto Reference = [](const TLatencyCase& C) {
    return C.Name == kBaselineName || C.Name == kZmqName || C.Name == kNngName ||
           C.Name == kFloorKeptName || C.Name == kFloorConnectName;
  };
  std::erase_if(Cases, [&](const TLatencyCase& C) { return !Reference(C) && !O.Wanted(C.Name); });
  TThinkTime Think;
  for (int Round = 1; Round <= O.Rounds; ++Round) {
    std::printf("latency round %d/%d (load %.2f)\n", Round, O.Rounds, LoadAverage());
    std::fflush(stdout);
    for (TLatencyCase& C : Cases) {
      if (C.ServerArgs.empty()) continue;
      const int Slice = (C.Samples + O.Rounds - 1) / O.Rounds;
      try {
        RunLatencySlice(C, Slice, Think);
      } catch (const std::exception& E) {
        std::printf("  %s: %s\n", C.Name.c_str(), E.what());
        C.Failures += Slice;
      }
    }
  }
  for (TLatencyCase& C : Cases) {
    TResult R;
    R.Name = C.Name;
    if (C.ServerArgs.empty()) {
      R.Skipped = true;
      R.Note = C.SkipNote;
      std::printf("%s: %s\n", C.Name.c_str(), C.SkipNote.c_str());
    } else {
      R.Latency = Summarise(C.Results);
      R.Failures = C.Failures;
      if (!C.SendCalls.empty()) SendCallFigures(C, R);
    }
    Rep.Results.push_back(std::move(R));
  }

  // Throughput: 32 clients on kept connections.
  const double Window = std::max(1.0, 3.0 * O.Scale);
  struct TRateCase {
    uint32_t Interval;
    bool Wake;
  };
  const TRateCase RateCases[] = {{25, false}, {5, false}, {1, false},
                                 {1, true},   {0, false}, {0, true}};
  auto RateName = [](const TRateCase& C) {
    return "32 clients, kept, Interval " + std::to_string(C.Interval) + (C.Wake ? ", wake" : "");
  };
  // The floor's rate goes with every run of a 32-client case: their ratios need
  // it. The pace of this machine drifts by a quarter within a minute, so the
  // floor runs before and after each case, and each case is set against the
  // mean of the two around it; the floor's row gives the median of all.
  const bool AnyRate = std::any_of(std::begin(RateCases), std::end(RateCases),
                                   [&](const TRateCase& C) { return O.Wanted(RateName(C)); });
  // One run of the design floor with Clients clients: its rate and its cost.
  auto RunFloor = [&](int Clients, int& Failures, TRateCost& Cost) {
    TServer Server = StartServer({"floor", "{port}", WakeArg});
    const double Rate =
        FloorThroughput(Server.Port, Clients, Window, Wake, Failures, Server.Child->Pid(), Cost);
    Server.Child->Stop();
    return Rate;
  };
  TResult FloorRate;
  FloorRate.Name = kFloorRateName;
  std::vector<double> FloorSamples, FloorCpu, FloorUser, FloorSwitches;
  auto SampleFloor = [&]() -> std::optional<double> {
    std::printf("%s (load %.2f)\n", kFloorRateName, LoadAverage());
    std::fflush(stdout);
    try {
      int Failures = 0;
      TRateCost Cost;
      const double Rate = RunFloor(32, Failures, Cost);
      FloorRate.Failures += Failures;
      FloorSamples.push_back(Rate);
      if (Cost.Answers > 0) {
        FloorCpu.push_back(Cost.CpuUsPerAnswer());
        FloorUser.push_back(Cost.UserUsPerAnswer());
        FloorSwitches.push_back(Cost.SwitchesPerAnswer());
      }
      return Rate;
    } catch (const std::exception& E) {
      FloorRate.Note = E.what();
      return std::nullopt;
    }
  };
  std::optional<double> FloorBefore;
  if (AnyRate || O.Wanted(kFloorRateName)) FloorBefore = SampleFloor();
  const size_t FirstRate = Rep.Results.size();
  for (const TRateCase& C : RateCases) {
    const std::string Name = RateName(C);
    if (!O.Wanted(Name)) continue;
    std::printf("%s (load %.2f)\n", Name.c_str(), LoadAverage());
    std::fflush(stdout);
    TResult R;
    R.Name = Name;
    TRateCost Cost;
    try {
      R.Rate = Throughput({"kiv-tcp", "{port}", std::to_string(C.Interval), C.Wake ? "1" : "0"}, 32,
                          Window, R.Failures, Cost);
    } catch (const std::exception& E) {
      R.Note = E.what();
    }
    if (Cost.Answers > 0) {
      R.Extra["cpu_us_per_answer"] = Cost.CpuUsPerAnswer();
      R.Extra["user_us_per_answer"] = Cost.UserUsPerAnswer();
      R.Extra["switches_per_answer"] = Cost.SwitchesPerAnswer();
    }
    const std::optional<double> FloorAfter = SampleFloor();
    if (FloorBefore && FloorAfter) R.Extra["floor_rate_per_s"] = (*FloorBefore + *FloorAfter) / 2;
    FloorBefore = FloorAfter;
    if (C.Interval > 0)
      R.RateLimit = 1000.0 / C.Interval;
    else
      R.Note = "no design limit (Interval 0)";
    Rep.Results.push_back(std::move(R));
  }
  if (!FloorSamples.empty()) {
    std::vector<double> Sorted = FloorSamples;
    std::sort(Sorted.begin(), Sorted.end());
    FloorRate.Rate = Sorted[Sorted.size() / 2];
    FloorRate.Extra["samples"] = static_cast<double>(Sorted.size());
    FloorRate.Extra["min_per_s"] = Sorted.front();
    FloorRate.Extra["max_per_s"] = Sorted.back();
    if (!FloorCpu.empty()) {
      std::sort(FloorCpu.begin(), FloorCpu.end());
      FloorRate.Extra["cpu_us_per_answer"] = FloorCpu[FloorCpu.size() / 2];
      std::sort(FloorUser.begin(), FloorUser.end());
      FloorRate.Extra["user_us_per_answer"] = FloorUser[FloorUser.size() / 2];
      std::sort(FloorSwitches.begin(), FloorSwitches.end());
      FloorRate.Extra["switches_per_answer"] = FloorSwitches[FloorSwitches.size() / 2];
    }
    if (Sorted.size() > 1)
      FloorRate.Note = "median of " + std::to_string(Sorted.size()) + ", " +
                       Fixed(Sorted.front(), 0) + "-" + Fixed(Sorted.back(), 0) + "/s";
  }
  if (AnyRate || O.Wanted(kFloorRateName))
    Rep.Results.insert(Rep.Results.begin() + static_cast<std::ptrdiff_t>(FirstRate),
                       std::move(FloorRate));

  // As many clients as idle connections below, each with a request queued or
  // on its way: what a request costs the server when its queues are long. The
  // floor runs with as many clients before and after it.
  const std::string ManyName = std::to_string(O.Connections) + " clients, kept, Interval 0, wake";
  if (O.Wanted(ManyName)) {
    std::printf("%s (load %.2f)\n", ManyName.c_str(), LoadAverage());
    std::fflush(stdout);
    TResult R;
    R.Name = ManyName;
    // The floor's rate and CPU per answer, summed over its runs.
    int FloorRuns = 0;
    double FloorRates = 0, FloorCpuPerAnswer = 0;
    auto Floor = [&] {
      try {
        int Failures = 0;
        TRateCost Cost;
        FloorRates += RunFloor(O.Connections, Failures, Cost);
        FloorCpuPerAnswer += Cost.CpuUsPerAnswer();
        ++FloorRuns;
      } catch (const std::exception& E) {
        R.Note = std::string("design floor: ") + E.what();
      }
    };
    Floor();
    TRateCost Cost;
    try {
      R.Rate = Throughput({"kiv-tcp", "{port}", "0", "1"}, O.Connections, Window, R.Failures, Cost);
    } catch (const std::exception& E) {
      R.Note = E.what();
    }
    Floor();
    if (FloorRuns == 2) {
      R.Extra["floor_rate_per_s"] = FloorRates / 2;
      R.Extra["floor_cpu_us_per_answer"] = FloorCpuPerAnswer / 2;
    }
    if (Cost.Answers > 0) {
      R.Extra["cpu_us_per_answer"] = Cost.CpuUsPerAnswer();
      R.Extra["user_us_per_answer"] = Cost.UserUsPerAnswer();
      if (R.Note.empty() && FloorRuns == 2)
        R.Note = "CPU per answer " + Fixed(Cost.CpuUsPerAnswer(), 1) + " us, the floor's " +
                 Fixed(FloorCpuPerAnswer / 2, 1) + " us";
    }
    Rep.Results.push_back(std::move(R));
  }

  // CPU of a waiting client.
  const double WaitSeconds = std::max(1.0, 2.0 * O.Scale);
  if (O.Wanted("waiting client CPU")) {
    std::printf("waiting clients (load %.2f)\n", LoadAverage());
    std::fflush(stdout);
    TResult R;
    R.Name = "waiting client CPU, FS (" + FsRoot + ")";
    try {
      double Percent = WaitingCpuPercent({"kiv-fs", Dir, "3600000", "0"}, Dir, WaitSeconds);
      R.Extra["cpu_percent_of_one_core"] = Percent;
      R.Note = Fixed(Percent, 2) + "% of one core";
    } catch (const std::exception& E) {
      R.Note = E.what();
    }
    Rep.Results.push_back(std::move(R));
  }
  if (O.Wanted("waiting client CPU")) {
    TResult R;
    R.Name = "waiting client CPU, TCP";
    try {
      double Percent = WaitingCpuPercent({"kiv-tcp", "{port}", "3600000", "0"}, "", WaitSeconds);
      R.Extra["cpu_percent_of_one_core"] = Percent;
      R.Note = Fixed(Percent, 2) + "% of one core";
    } catch (const std::exception& E) {
      R.Note = E.what();
    }
    Rep.Results.push_back(std::move(R));
  }

  // Idle servers: what the dispatch (and file) timer costs with nothing to do.
  struct TIdleCase {
    const char* Name;
    std::vector<std::string> Args;
  };
  const TIdleCase IdleCases[] = {
      {"idle server CPU, TCP, Interval 25", {"kiv-tcp", "{port}", "25", "0"}},
      {"idle server CPU, TCP, Interval 1", {"kiv-tcp", "{port}", "1", "0"}},
      {"idle server CPU, TCP, Interval 0", {"kiv-tcp", "{port}", "0", "0"}},
      {"idle server CPU, TCP, Interval 1, wake", {"kiv-tcp", "{port}", "1", "1"}},
      {"idle server CPU, TCP, Interval 0, wake", {"kiv-tcp", "{port}", "0", "1"}},
      {"idle server CPU, FS, Interval 1, wake", {"kiv-fs", Dir, "1", "1"}},
  };
  for (const TIdleCase& C : IdleCases) {
    if (!O.Wanted(C.Name)) continue;
    std::printf("%s (load %.2f)\n", C.Name, LoadAverage());
    std::fflush(stdout);
    TResult R;
    R.Name = C.Name;
    try {
      double Percent = IdleServerCpuPercent(C.Args, WaitSeconds);
      R.Extra["cpu_percent_of_one_core"] = Percent;
      R.Note = Fixed(Percent, 1) + "% of one core";
    } catch (const std::exception& E) {
      R.Note = E.what();
    }
    Rep.Results.push_back(std::move(R));
  }

  // A network share.
  ShareCases(O, Rep.Results);

  // Many idle connections.
  std::optional<TScaleResult> Sc;
  if (O.Wanted("scale")) try {
      std::printf("%d idle connections (load %.2f)\n", O.Connections, LoadAverage());
      std::fflush(stdout);
      Sc = Scale(O, Think);
    } catch (const std::exception& E) {
      TResult R;
      R.Name = "scale";
      R.Note = E.what();
      Rep.Results.push_back(std::move(R));
    }
  if (Sc) {
    const std::string N = std::to_string(Sc->Opened);
    TResult Single, Accept, Memory, Among;
    Single.Name = "scale: 1 connection, kept, Interval 1, wake";
    Single.Latency = Summarise(Sc->Single);
    Accept.Name = "scale: accept " + N + " idle connections";
    Accept.Rate = Sc->AcceptMs > 0 ? Sc->Opened / (Sc->AcceptMs / 1000.0) : 0;
    Accept.Note =
        Fixed(Sc->AcceptMs, 1) + " ms" + (Sc->AllAccepted ? "" : ", not all accepted") +
        (Sc->Opened < O.Connections ? ", open-files limit " + std::to_string(OpenFiles) : "");
    Accept.Extra["accept_ms"] = Sc->AcceptMs;
    Accept.Extra["connections"] = Sc->Opened;
    Memory.Name = "scale: server holding " + N + " connections";
    Memory.Note = "RSS " + Fixed(Sc->RssMiB, 1) + " MiB (" + Fixed(Sc->RssBeforeMiB, 1) +
                  " before), " + std::to_string(Sc->Threads) + " threads (" +
                  std::to_string(Sc->ThreadsBefore) + " before)";
    Memory.Extra["rss_mib"] = Sc->RssMiB;
    Memory.Extra["rss_before_mib"] = Sc->RssBeforeMiB;
    Memory.Extra["threads"] = Sc->Threads;
    Memory.Extra["threads_before"] = Sc->ThreadsBefore;
    Among.Name = "scale: request among " + N + " connections";
    Among.Latency = Summarise(Sc->Among);
    if (Single.Latency->P50 > 0)
      Among.Note = Fixed(Among.Latency->P50 / Single.Latency->P50, 2) + "x the single connection";
    for (TResult* R : {&Single, &Accept, &Memory, &Among}) Rep.Results.push_back(std::move(*R));
  }
  Rep.LoadAfter = LoadAverage();
  std::filesystem::remove_all(Dir);

  // The targets.
  auto Find = [&](const std::string& Name) -> const TResult* {
    for (const TResult& R : Rep.Results)
      if (R.Name == Name && (R.Latency || R.Rate || !R.Extra.empty())) return &R;
    return nullptr;
  };
  Rep.Baseline = Find(kBaselineName);
  Rep.Zmq = Find(kZmqName);
  auto P50 = [](const TResult* R) { return R && R->Latency ? R->Latency->P50 : -1.0; };
  const TResult* Kept = Find(KivName(false, 1, true));
  const TResult* PerRequest = Find(KivName(true, 1, true));
  Rep.FloorKept = Find(kFloorKeptName);
  Rep.FloorConnect = Find(kFloorConnectName);
  Rep.FloorRate = Find(kFloorRateName);
  const TResult* Nng = Find(kNngName);
  Rep.Peer = Rep.Zmq;
  if (Nng && (!Rep.Peer || P50(Nng) < P50(Rep.Peer))) Rep.Peer = Nng;
  auto X = [](double V) { return Fixed(V, 2) + "x"; };
  if (Kept && Rep.FloorKept)
    Rep.Targets.push_back({"kept, wake, Interval 1: p50 " + Fixed(P50(Kept), 1) +
                               " us <= 1.25 x design floor " + Fixed(P50(Rep.FloorKept), 1) +
                               " us (" + X(P50(Kept) / P50(Rep.FloorKept)) + ")",
                           Verdict(P50(Kept) <= 1.25 * P50(Rep.FloorKept))});
  if (Kept && Rep.Peer)
    Rep.Targets.push_back({"kept, wake, Interval 1: p50 " + Fixed(P50(Kept), 1) + " us <= 0.8 x " +
                               Rep.Peer->Name + " " + Fixed(P50(Rep.Peer), 1) + " us (" +
                               X(P50(Kept) / P50(Rep.Peer)) + ")",
                           Verdict(P50(Kept) <= 0.8 * P50(Rep.Peer))});
  if (PerRequest && Rep.FloorConnect)
    Rep.Targets.push_back({"connect per request, wake, Interval 1: p50 " +
                               Fixed(P50(PerRequest), 1) + " us <= 1.25 x design floor " +
                               Fixed(P50(Rep.FloorConnect), 1) + " us (" +
                               X(P50(PerRequest) / P50(Rep.FloorConnect)) + ")",
                           Verdict(P50(PerRequest) <= 1.25 * P50(Rep.FloorConnect))});
  if (Kept && PerRequest)
    Rep.Targets.push_back({"connect per request, wake, Interval 1: p50 " +
                               Fixed(P50(PerRequest), 1) + " us <= 2 x kept " +
                               Fixed(P50(Kept), 1) + " us (" + X(P50(PerRequest) / P50(Kept)) + ")",
                           Verdict(P50(PerRequest) <= 2 * P50(Kept))});
  if (const TResult* Write = Find(kPlainWriteName);
      Write && Kept && Kept->Extra.count("request_call_p50_us")) {
    const double Call = Kept->Extra.at("request_call_p50_us");
    Rep.Targets.push_back({"kept, wake, Interval 1: Request() p50 " + Fixed(Call, 1) +
                               " us <= 2 x plain write " + Fixed(P50(Write), 1) + " us (" +
                               X(Call / P50(Write)) + ")",
                           Verdict(Call <= 2 * P50(Write))});
  }
  for (bool Wake : {false, true}) {
    const TResult* R = Find(std::string("32 clients, kept, Interval 0") + (Wake ? ", wake" : ""));
    if (!R || !R->Rate) continue;
    const double Floor = RateFloorOf(Rep, *R);
    if (Floor <= 0) continue;
    Rep.Targets.push_back({std::string("32 clients, Interval 0") + (Wake ? ", wake" : "") + ": " +
                               Fixed(*R->Rate, 1) + "/s >= 0.8 x design floor " + Fixed(Floor, 1) +
                               "/s (" + X(*R->Rate / Floor) + ")",
                           Verdict(*R->Rate >= 0.8 * Floor)});
  }
  struct TRateTarget {
    const char* Name;
    uint32_t Interval;
    double Share;
  };
  for (const TRateTarget& T : {TRateTarget{"", 1, 0.97}, TRateTarget{", wake", 1, 0.97},
                               TRateTarget{"", 5, 0.95}, TRateTarget{"", 25, 0.95}}) {
    const TResult* R = Find("32 clients, kept, Interval " + std::to_string(T.Interval) + T.Name);
    if (!R || !R->Rate) continue;
    const double Limit = 1000.0 / T.Interval;
    Rep.Targets.push_back({"32 clients, Interval " + std::to_string(T.Interval) + T.Name + ": " +
                               Fixed(*R->Rate, 1) + "/s >= " + Fixed(100 * T.Share, 0) + "% of " +
                               Fixed(Limit, 0) + "/s (" + Fixed(100 * *R->Rate / Limit, 1) + "%)",
                           Verdict(*R->Rate >= T.Share * Limit)});
  }
  for (bool Wake : {true, false}) {
    const TResult* Fs =
        Find(std::string("KivTrans2 FS (") + FsRoot + "), Interval 1" + (Wake ? ", wake" : ""));
    if (Fs)
      Rep.Targets.push_back({std::string("FS, Interval 1") + (Wake ? ", wake" : "") + ": p50 " +
                                 Fixed(P50(Fs), 1) + " us < 2000 us",
                             Verdict(P50(Fs) < 2000)});
  }
  for (auto [Interval, Wake, LimitMs] : {std::tuple{25, false, 100}, std::tuple{1, true, 30}}) {
    const TResult* R = Find("KivTrans2 FS (sshfs), Interval " + std::to_string(Interval) +
                            (Wake ? ", wake" : "") + ", 100-300 ms pauses");
    if (!R || !R->Latency) continue;
    Rep.Targets.push_back({std::string("sshfs, Interval ") + std::to_string(Interval) +
                               (Wake ? ", wake" : "") + ": p50 " + Fixed(P50(R) / 1000, 1) +
                               " ms < " + std::to_string(LimitMs) + " ms, " +
                               std::to_string(R->Failures) + " unanswered",
                           Verdict(P50(R) < LimitMs * 1000.0 && R->Failures == 0)});
  }
  if (const TResult* W = Find("waiting client CPU, FS (" + FsRoot + ")")) {
    double Percent = W->Extra.at("cpu_percent_of_one_core");
    Rep.Targets.push_back(
        {"FS waiting client: " + Fixed(Percent, 2) + "% < 5% of one core", Verdict(Percent < 5)});
  }
  if (Sc) {
    Rep.Targets.push_back({"server RSS with " + std::to_string(Sc->Opened) +
                               " connections: " + Fixed(Sc->RssMiB, 1) + " MiB < 150 MB (143 MiB)",
                           Verdict(Sc->Opened >= O.Connections && Sc->RssMiB * 1048576.0 < 150e6)});
    const double S = Summarise(Sc->Single).P50, A = Summarise(Sc->Among).P50;
    Rep.Targets.push_back({"request among the connections: p50 " + Fixed(A, 1) + " us <= 2 x " +
                               Fixed(S, 1) + " us (" + Fixed(S > 0 ? A / S : 0, 2) + "x)",
                           Verdict(S > 0 && A <= 2 * S)});
  }

  {
    std::string Line = "Design floor: wake by " + WakeArg +
                       ", the cheapest hand-off to a sleeping thread here (p50";
    for (const auto& [Kind, Note] : Wakes)
      Line += std::string(Kind == Wakes[0].first ? " " : ", ") + WakeName(Kind) + " " +
              Fixed(HandOff[Kind].P50, 1) + " us";
    Line += ")";
    if (Rep.FloorKept) Line += "; kept p50 " + Fixed(P50(Rep.FloorKept), 1) + " us";
    if (Rep.FloorConnect)
      Line += ", connect/request p50 " + Fixed(P50(Rep.FloorConnect), 1) + " us";
    if (Rep.FloorRate && Rep.FloorRate->Rate)
      Line += ", 32 clients " + Fixed(*Rep.FloorRate->Rate, 0) + "/s";
    Rep.Explanations.push_back(Line);
    if (Rep.FloorRate && Rep.FloorRate->Extra.count("samples"))
      Rep.Explanations.push_back(
          "32 clients: the floor ran before and after each case; a case's x floor and its "
          "target use the mean of those two runs, the floor's row their median.");
    // CPU per answer moves far less from run to run than the floor's rate:
    // it tells what the library adds whichever way the scheduler went. On a
    // virtual machine most of it goes into switching threads, so the switches
    // per answer come with it.
    auto PerAnswer = [&](const char* Key, const std::string& What, int Digits,
                         const std::string& Unit) {
      if (!Rep.FloorRate || !Rep.FloorRate->Extra.count(Key)) return;
      const double Floor = Rep.FloorRate->Extra.at(Key);
      std::string Line = "32 clients, " + What +
                         " per answer (client and server processes): design floor " +
                         Fixed(Floor, Digits) + Unit;
      for (const char* Name :
           {"32 clients, kept, Interval 0", "32 clients, kept, Interval 0, wake"})
        if (const TResult* R = Find(Name); R && R->Extra.count(Key)) {
          const double Own = R->Extra.at(Key);
          Line += std::string(", ") + (Name + std::strlen("32 clients, kept, ")) + " " +
                  Fixed(Own, Digits) + Unit + " (" + X(Own / Floor) + ")";
        }
      Rep.Explanations.push_back(Line + ".");
    };
    PerAnswer("cpu_us_per_answer", "CPU", 1, " us");
    // The kernel's share is much the same for any program that makes these
    // system calls and switches: the user-space share is what the library's
    // own code costs.
    PerAnswer("user_us_per_answer", "user-space CPU", 1, " us");
    PerAnswer("switches_per_answer", "thread switches", 2, "");
    Rep.Explanations.push_back("Per hand-off: the floor's " + Fixed(FloorHandOff.P50, 1) +
                               " us; the library's Synchronize " + Fixed(SyncOneWay.P50, 1) +
                               " us to the main thread, " + Fixed(SyncBoth.P50, 1) +
                               " us there and back. A round trip has 2 hand-offs in the floor.");
    // Ticks at Interval 1 follow each other 1 ms after the previous tick's end:
    // what a tick costs beyond that pause, and what of it this machine's timed
    // wait and hand-off take.
    if (const TResult* R = Find("32 clients, kept, Interval 1"); R && R->Rate && *R->Rate > 0) {
      const double PerTick = 1e6 / *R->Rate;
      const double Rest = PerTick - 1000 - TimedWaitLate.P50 - SyncOneWay.P50;
      Rep.Explanations.push_back(
          "32 clients, Interval 1: " + Fixed(PerTick, 0) + " us per tick = 1000 us pause + " +
          Fixed(TimedWaitLate.P50, 1) + " us the timed wait ends late + " +
          Fixed(SyncOneWay.P50, 1) + " us the hand-off to the main thread + " + Fixed(Rest, 0) +
          " us the tick itself (taking the request, the handler, writing and sending the "
          "answer) and the wakes between; 97% of 1000/s leaves 31 us for all of it.");
    }
    // A figure of a result's JSON extras; -1 when it has none.
    auto Figure = [](const TResult* R, const char* Key) {
      if (!R) return -1.0;
      auto It = R->Extra.find(Key);
      return It != R->Extra.end() ? It->second : -1.0;
    };
    // Request() against the floor's own send of the same request: both hold the
    // caller while the send wakes the peer's reading thread, which may run on
    // the caller's processor first.
    std::string Calls;
    for (const auto& [Floor, Own, Kind] :
         {std::tuple{Rep.FloorKept, Kept, "kept"},
          std::tuple{Rep.FloorConnect, PerRequest, "connect/request"}}) {
      const double F = Figure(Floor, "request_call_p50_us");
      const double L = Figure(Own, "request_call_p50_us");
      if (F <= 0 || L < 0) continue;
      Calls += std::string(Calls.empty() ? "" : "; ") + Kind + " " + Fixed(L, 1) + " us against " +
               Fixed(F, 1) + " us (" + X(L / F) + ")";
    }
    if (!Calls.empty())
      Rep.Explanations.push_back(
          "Request() (Interval 1, wake) against the design floor's own send: " + Calls + ".");
    // The same calls when no other thread ran on the caller's core meanwhile:
    // what the call itself costs, without the woken thread that ran first.
    const TResult* Write = Find(kPlainWriteName);
    const double OwnCall = Figure(Kept, "request_call_unswitched_p50_us");
    const double WriteCall = Figure(Write, "request_call_unswitched_p50_us");
    const double FloorCall = Figure(Rep.FloorKept, "request_call_unswitched_p50_us");
    if (OwnCall > 0 && WriteCall > 0 && FloorCall > 0) {
      auto Share = [&](const TResult* R) {
        return Fixed(100 * Figure(R, "request_call_switched_share"), 0) + " %";
      };
      Rep.Explanations.push_back(
          "Sending calls during which no other thread ran on the caller's core (kept): "
          "Request() (Interval 1, wake) " +
          Fixed(OwnCall, 1) + " us against a plain write's " + Fixed(WriteCall, 1) + " us (" +
          X(OwnCall / WriteCall) + ") and the design floor's send " + Fixed(FloorCall, 1) +
          " us. Switched out meanwhile: Request() in " + Share(Kept) +
          " of calls, the floor's send in " + Share(Rep.FloorKept) + ", a plain write in " +
          Share(Write) +
          "; such a call's time includes the thread that ran instead, one the exchange woke (the "
          "server's, or the client's own answer reader).");
    }
    if (Rep.FloorKept && Rep.Baseline)
      Rep.Explanations.push_back(
          "Floor kept - plain socket: " + Fixed(P50(Rep.FloorKept) - P50(Rep.Baseline), 1) +
          " us for the 2 hand-offs and the longer conversation.");
  }
  PrintTable(Rep);
  WriteJson(Rep, O.JsonPath);
  return 0;
}

}  // namespace
}  // namespace KivTrans2::Bench

int main(int argc, char** argv) {
  using namespace KivTrans2;
  SetMainThread();
  // Nothing this program sends leaves loopback.
  SetBroadcastTarget("127.255.255.255");
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> Args(argv + 1, argv + argc);
  if (!Args.empty() && Args[0] == "--child")
    return Bench::RunChild(std::vector<std::string>(Args.begin() + 1, Args.end()));
  Bench::TOptions O;
  for (size_t I = 0; I < Args.size(); ++I) {
    auto Value = [&]() -> std::string {
      if (I + 1 >= Args.size()) throw std::invalid_argument(Args[I] + " needs a value");
      return Args[++I];
    };
    try {
      if (Args[I] == "--rounds")
        O.Rounds = std::max(1, std::stoi(Value()));
      else if (Args[I] == "--scale")
        O.Scale = std::stod(Value());
      else if (Args[I] == "--connections")
        O.Connections = std::max(1, std::stoi(Value()));
      else if (Args[I] == "--json")
        O.JsonPath = Value();
      else if (Args[I] == "--only")
        O.Only = Value();
      else
        throw std::invalid_argument("unknown option " + Args[I]);
    } catch (const std::exception& E) {
      std::fprintf(stderr,
                   "%s\nusage: kivtrans2-bench [--rounds N] [--scale F] [--connections N] "
                   "[--json PATH] [--only TEXT]\n",
                   E.what());
      return 2;
    }
  }
  try {
    return Bench::Run(O);
  } catch (const std::exception& E) {
    std::fprintf(stderr, "kivtrans2-bench: %s\n", E.what());
    return 1;
  }
}
