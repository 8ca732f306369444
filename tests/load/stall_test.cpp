// Peers that stall or hoard: a client that stops reading its answer, connections
// that send nothing or drip an unfinished request, requests that hold memory,
// a server that neither accepts nor reads, a machine without a network, a
// flood of search datagrams. None may take a server, or a client
// application's main thread, out of service.
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#undef SetPort  // windows.h's macro over the library's name
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KivTrans2/client/kiv_client.h"
#include "KivTrans2/client/kiv_connection.h"
#include "KivTrans2/discovery/datagrams.h"
#include "KivTrans2/host/ip_watch.h"
#include "KivTrans2/host/net_errors.h"
#include "KivTrans2/host/net_settings.h"
#include "KivTrans2/host/thread.h"
#include "KivTrans2/message/kiv_errors.h"
#include "KivTrans2/message/line_codec.h"
#include "KivTrans2/server/kiv_server.h"
#include "load/load_support.h"
#include "support/child_process.h"
#include "support/net_support.h"

namespace KivTrans2 {
namespace {

using Testing::FreePort;
using Testing::NowMs;
using Lines = std::vector<std::string>;

const std::string M = std::string(1, kDataMarker);

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Sets one process-wide setting for the length of a scope.
template <typename T>
class TSetting {
 public:
  TSetting(void (*Set)(T), T (*Get)(), T Value) : FSet(Set), FOld(Get()) { Set(Value); }
  ~TSetting() { FSet(FOld); }
  TSetting(const TSetting&) = delete;
  TSetting& operator=(const TSetting&) = delete;

 private:
  void (*FSet)(T);
  T FOld;
};

std::string Conversation(int Code, const Lines& Body, bool End = true) {
  std::string Text = "@request\r\n@cod " + std::to_string(Code) + "\r\n@prior1\r\n";
  for (const std::string& L : Body) Text += L + "\r\n";
  if (End) Text += "@end\r\n";
  return Text;
}

// The raw peer's socket calls, over Winsock on Windows.
#if defined(_WIN32)
using TRawSocket = SOCKET;
TRawSocket NewRawSocket() {
  static const bool Started = [] {
    WSADATA Data;
    return ::WSAStartup(MAKEWORD(2, 2), &Data) == 0;
  }();
  return Started ? ::socket(AF_INET, SOCK_STREAM, 0) : INVALID_SOCKET;
}
void CloseRaw(TRawSocket S) {
  ::closesocket(S);
}
int SendRaw(TRawSocket S, const char* Data, size_t Size) {
  return ::send(S, Data, static_cast<int>(Size), 0);
}
// Whether S has input (or its end) within TimeoutMs.
bool Readable(TRawSocket S, int TimeoutMs) {
  WSAPOLLFD P = {S, POLLRDNORM, 0};
  return ::WSAPoll(&P, 1, TimeoutMs) > 0;
}
#else
using TRawSocket = int;
TRawSocket NewRawSocket() {
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}
void CloseRaw(TRawSocket S) {
  ::close(S);
}
int SendRaw(TRawSocket S, const char* Data, size_t Size) {
  return static_cast<int>(::send(S, Data, Size, MSG_NOSIGNAL));
}
bool Readable(TRawSocket S, int TimeoutMs) {
  pollfd P = {S, POLLIN, 0};
  return ::poll(&P, 1, TimeoutMs) > 0;
}
#endif

// A raw TCP peer that reads only when asked: it can stall a server by never
// reading, and it can come from another loopback address.
class TRawPeer {
 public:
  TRawPeer(int Port, const char* From = nullptr, int ReceiveBuffer = 0) {
    FFd = NewRawSocket();
    if (ReceiveBuffer > 0)
      ::setsockopt(FFd, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&ReceiveBuffer),
                   sizeof ReceiveBuffer);
    if (From) {
      sockaddr_in A{};
      A.sin_family = AF_INET;
      ::inet_pton(AF_INET, From, &A.sin_addr);
      if (::bind(FFd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) Failed = true;
    }
    sockaddr_in To{};
    To.sin_family = AF_INET;
    To.sin_port = htons(static_cast<uint16_t>(Port));
    To.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(FFd, reinterpret_cast<sockaddr*>(&To), sizeof To) != 0) Failed = true;
  }
  ~TRawPeer() { CloseRaw(FFd); }
  TRawPeer(const TRawPeer&) = delete;
  TRawPeer& operator=(const TRawPeer&) = delete;

  // Sends all of Text; false when the connection broke.
  bool Send(const std::string& Text) {
    size_t Done = 0;
    while (Done < Text.size()) {
      const int N = SendRaw(FFd, Text.data() + Done, Text.size() - Done);
      if (N <= 0) return false;
      Done += static_cast<size_t>(N);
    }
    return true;
  }
  // Reads lines until Count have come (true), the peer closed or TimeoutMs
  // passed (false).
  bool ReadLines(size_t Count, int TimeoutMs = 10000) {
    const int64_t Deadline = NowMs() + TimeoutMs;
    while (Received.size() < Count) {
      const int64_t Left = Deadline - NowMs();
      if (Left <= 0 || !Readable(FFd, static_cast<int>(Left))) return false;
      char Buffer[4096];
      const int N = static_cast<int>(::recv(FFd, Buffer, sizeof Buffer, 0));
      if (N <= 0) return false;
      FIn.append(Buffer, static_cast<size_t>(N));
      for (size_t Lf; (Lf = FIn.find('\n')) != std::string::npos; FIn.erase(0, Lf + 1))
        Received.push_back(FIn.substr(0, Lf > 0 && FIn[Lf - 1] == '\r' ? Lf - 1 : Lf));
    }
    return true;
  }
  // Reads and drops everything until the peer closes (true) or TimeoutMs
  // passed.
  bool WaitForClose(int TimeoutMs = 10000) {
    const int64_t Deadline = NowMs() + TimeoutMs;
    for (;;) {
      const int64_t Left = Deadline - NowMs();
      if (Left <= 0 || !Readable(FFd, static_cast<int>(Left))) return false;
      char Buffer[65536];
      if (::recv(FFd, Buffer, sizeof Buffer, 0) <= 0) return true;
    }
  }

  bool Failed = false;
  Lines Received;

 private:
  TRawSocket FFd;
  std::string FIn;
};

// An active echo server in this process, ticking every millisecond.
class TEchoServer {
 public:
  TEchoServer() {
    Server = new TKivServer(&FForm);
    Port = FreePort();
    Server->SetPort(Port);
    Server->SetInterval(1);
    Server->SetSeekOtherTimeout(50);
    Server->OnPeerConnect = [this](const std::shared_ptr<TTcpServerConnection>&) { ++Connects; };
    Server->OnPeerDisconnect = [this](const std::shared_ptr<TTcpServerConnection>&) {
      ++Disconnects;
    };
    Server->OnRequest = [this](TKivServer*, TRequest* R) {
      ++Served;
      while (!R->IsEOF()) R->WriteLine(R->ReadLine());
    };
  }
  bool Activate() { return Server->Activate(); }

  // Before the form: connection threads may still count while it goes.
  std::atomic<int> Connects{0};
  std::atomic<int> Disconnects{0};
  int Served = 0;  // main thread

 private:
  TOwnerComponent FForm;

 public:
  TKivServer* Server = nullptr;
  int Port = 0;
};

// One client of a server on its own connection; measures its exchanges.
class TTimedClient {
 public:
  explicit TTimedClient(int Port, bool AutoConnect = true) {
    Conn = new TKivConnection(&FForm);
    Conn->SetHost("127.0.0.1");
    Conn->SetPort(Port);
    Conn->SetAutoConnect(AutoConnect);
    Client = new TKivClient(&FForm);
    Client->SetConnection(Conn);
    Client->OnRequest = [this](TKivClient* C) {
      for (const std::string& L : Body) C->WriteLine(L);
    };
    Client->OnAnswer = [this](TKivClient* C, bool&) {
      Answer.clear();
      while (!C->IsEOF()) Answer.push_back(C->ReadLine());
    };
    Client->OnTransEnd = [this](TKivClient*, bool S) {
      Ended = true;
      Success = S;
      TookMs = NowMs() - Started;
    };
  }
  // Sends Body and waits for the end of the exchange; true when answered with
  // the echo.
  bool Exchange(const Lines& Text, int TimeoutMs = 10000) {
    Body = Text;
    Ended = Success = false;
    Started = NowMs();
    Client->Request();
    return ProcessMessagesUntil([&] { return Ended; }, TimeoutMs) && Success && Answer == Body;
  }

  TKivConnection* Conn = nullptr;
  TKivClient* Client = nullptr;
  Lines Body, Answer;
  bool Ended = false, Success = false;
  int64_t Started = 0, TookMs = 0;

 private:
  TOwnerComponent FForm;
};

// --- 1. A client that stops reading its answer --------------------------------------

TEST(StalledReaderTest, ClientsStuckOnLargeAnswersNeitherDelayOthersNorStayForever) {
  // 8 MiB of request, echoed: an answer far larger than the socket buffers.
  const Lines Big(8 * 1024, M + std::string(1023, 'b'));
  std::string BigRequest;
  const struct {
    const char* Name;
    int SendTimeoutMs;
    size_t MaxUnsent;
    int ClosedWithinMs;  // after the answer was written
  } Cases[] = {
      {"no byte taken for SendTimeout", 1500, kDefaultMaxUnsentBytes, 1500 + 3000},
      {"unsent output past the cap", 60000, 1024 * 1024, 3000},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TSetting<int> Send(SetSendTimeout, SendTimeout, C.SendTimeoutMs);
    TSetting<size_t> Cap(SetMaxUnsentBytes, MaxUnsentBytes, C.MaxUnsent);
    TEchoServer S;
    ASSERT_TRUE(S.Activate());
    std::vector<std::unique_ptr<TRawPeer>> Stuck;
    for (int I = 0; I < 3; ++I) {
      // It never reads.
      Stuck.push_back(std::make_unique<TRawPeer>(S.Port));
      std::thread([&, P = Stuck.back().get(), I] { P->Send(Conversation(I + 1, Big)); }).join();
    }
    ASSERT_TRUE(ProcessMessagesUntil([&] { return S.Served == 3; }, 30000));
    const int64_t Answered = NowMs();
    // Everyone else is served as usual meanwhile (on a kept connection, so
    // that every disconnect below is a stuck one).
    TTimedClient Other(S.Port, /*AutoConnect=*/false);
    Other.Conn->Connect();
    int64_t Slowest = 0;
    for (int I = 0; I < 5; ++I) {
      ASSERT_TRUE(Other.Exchange({"other " + std::to_string(I)})) << I;
      EXPECT_LT(Other.TookMs, 1000) << I;
      Slowest = std::max(Slowest, Other.TookMs);
    }
    // The stuck connections are closed, their answers lost.
    EXPECT_TRUE(ProcessMessagesUntil([&] { return S.Disconnects >= 3; }, C.ClosedWithinMs));
    EXPECT_LT(NowMs() - Answered, C.ClosedWithinMs);
    std::printf(
        "[ figures ] %s: another client answered within %lld ms; stuck ones closed "
        "%lld ms after their answers\n",
        C.Name, static_cast<long long>(Slowest), static_cast<long long>(NowMs() - Answered));
    EXPECT_TRUE(Other.Exchange({"after"}));
  }
}

// --- 2. Connection slots --------------------------------------------------------------

#if !defined(_WIN32)
// Raises the open-file limit as far as allowed; returns the limit then.
rlim_t RaiseOpenFiles() {
  rlimit L{};
  ::getrlimit(RLIMIT_NOFILE, &L);
  L.rlim_cur = L.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &L);
  ::getrlimit(RLIMIT_NOFILE, &L);
  return L.rlim_cur;
}

// Opens Count connections to Port from 127.0.0.1 without waiting for each.
std::vector<int> OpenConnections(int Port, int Count) {
  std::vector<int> Fds;
  sockaddr_in To{};
  To.sin_family = AF_INET;
  To.sin_port = htons(static_cast<uint16_t>(Port));
  To.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int I = 0; I < Count; ++I) {
    int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (Fd < 0) break;
    ::connect(Fd, reinterpret_cast<sockaddr*>(&To), sizeof To);
    Fds.push_back(Fd);
  }
  return Fds;
}
#endif

TEST(ConnectionSlotTest, IdleOrDrippingConnectionsFromOneAddressDoNotLockOthersOut) {
#if defined(_WIN32)
  GTEST_SKIP() << "raises the descriptor limit (rlimit) and opens 4,200 sockets at once";
#else
  // The measured case: 4,200 connections against the default cap of 4,096.
  // A server connection costs two descriptors, a peer one.
  const rlim_t Files = RaiseOpenFiles();
  // A 32-bit process has room for about 500 threads' stacks (8 MiB each), and
  // each connection has its thread: there the test scales down as under the
  // sanitizers.
  constexpr bool kNarrow = sizeof(void*) < 8;
  size_t Cap = kSanitized || kNarrow ? 200 : kDefaultMaxConnections;
  Cap = std::min<size_t>(Cap, (Files - 300) / 3);
  const int Count = static_cast<int>(Cap) + 104;
  TSetting<size_t> Limit(SetMaxConnections, MaxConnections, Cap);
  const struct {
    const char* Name;
    std::string Sends;
  } Cases[] = {
      {"idle", ""},
      // An unfinished request, its data line still open.
      {"dripping", Conversation(1, {}, false) + M + "d"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TEchoServer S;
    ASSERT_TRUE(S.Activate());
    // Opened a batch at a time, each accepted before the next: a burst of
    // thousands would overflow the kernel's accept queue on a busy machine, and
    // a connection dropped there never reaches the server at all. Every one
    // reaches the server (the later ones take the places of earlier ones).
    std::vector<int> Held;
    while (Held.size() < static_cast<size_t>(Count)) {
      const int Batch = std::min(256, Count - static_cast<int>(Held.size()));
      std::vector<int> More = OpenConnections(S.Port, Batch);
      ASSERT_EQ(More.size(), static_cast<size_t>(Batch));
      Held.insert(Held.end(), More.begin(), More.end());
      const int Opened = static_cast<int>(Held.size());
      ASSERT_TRUE(ProcessMessagesUntil([&] { return S.Connects >= Opened; }, 60000))
          << S.Connects << " of " << Opened;
    }
    auto SendToAll = [&](const std::string& Text) {
      for (int Fd : Held)
        if (::send(Fd, Text.data(), Text.size(), MSG_NOSIGNAL) < 0) continue;  // maybe closed
    };
    if (!C.Sends.empty()) {
      SendToAll(C.Sends);
      SendToAll("x");  // a drip
    }

    const int64_t Start = NowMs();
    TRawPeer Newcomer(S.Port, "127.0.0.2");
    ASSERT_FALSE(Newcomer.Failed);
    ASSERT_TRUE(Newcomer.Send(Conversation(7, {M + "new"})));
    bool Answered = false;
    std::thread Reader([&] { Answered = Newcomer.ReadLines(4, 10000); });
    ProcessMessagesUntil([&] { return NowMs() - Start > 10000 || S.Served > 0; }, 10000);
    Reader.join();
    EXPECT_TRUE(Answered);
    EXPECT_LT(NowMs() - Start, 3000);
    std::printf("[ figures ] %s: %d connections (cap %zu); the newcomer answered in %lld ms\n",
                C.Name, Count, Cap, static_cast<long long>(NowMs() - Start));
    EXPECT_EQ(Newcomer.Received, (Lines{"@answer", "@cod 7", M + "new", "@end"}));
    for (int Fd : Held) ::close(Fd);
    // The newcomer's connection is still open.
    ASSERT_TRUE(ProcessMessagesUntil([&] { return S.Disconnects == S.Connects - 1; }, 120000));
  }
#endif
}

TEST(ConnectionSlotTest, AnUnfinishedRequestIsDroppedWhenItsLinesStopComing) {
  constexpr int kTimeoutMs = 1000;
  TSetting<int> Timeout(SetUnfinishedRequestTimeout, UnfinishedRequestTimeout, kTimeoutMs);
  TEchoServer S;
  ASSERT_TRUE(S.Activate());
  TRawPeer Drip(S.Port);
  ASSERT_TRUE(Drip.Send(Conversation(1, {}, false)));
  // Whole lines keep it alive, for longer than the limit in all.
  int64_t LastLine = NowMs();
  for (int I = 0; I < 5; ++I) {
    ProcessMessagesUntil([] { return false; }, kTimeoutMs / 2);
    ASSERT_TRUE(Drip.Send(M + "line " + std::to_string(I) + "\r\n"));
    LastLine = NowMs();
  }
  EXPECT_EQ(S.Disconnects, 0);
  // Then one byte at a time, never a whole line.
  std::atomic<bool> Dripping{true};
  std::thread Bytes([&] {
    while (Dripping && Drip.Send("z")) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  ASSERT_TRUE(ProcessMessagesUntil([&] { return S.Disconnects == 1; }, kTimeoutMs + 5000));
  const int64_t Closed = NowMs() - LastLine;
  Dripping = false;
  Bytes.join();
  std::printf("[ figures ] closed %lld ms after its last whole line (limit %d ms)\n",
              static_cast<long long>(Closed), kTimeoutMs);
  EXPECT_GE(Closed, kTimeoutMs - 50);
  EXPECT_LT(Closed, kTimeoutMs + 2000);
  EXPECT_EQ(S.Server->IncomingCount(), 0);
  EXPECT_EQ(S.Served, 0);

  // A kept connection idle for longer than that still serves its next request.
  TTimedClient Kept(S.Port, /*AutoConnect=*/false);
  Kept.Conn->Connect();
  ASSERT_TRUE(Kept.Exchange({"first"}));
  ProcessMessagesUntil([] { return false; }, 2 * kTimeoutMs + 500);
  EXPECT_TRUE(Kept.Conn->Connected());
  EXPECT_TRUE(Kept.Exchange({"after a long pause"}));
  EXPECT_EQ(S.Disconnects, 1);
}

#if !defined(_WIN32)
// The TCP sockets of this process with Port at one end.
std::vector<int> SocketsOnPort(int Port, bool Local) {
  std::vector<int> Found;
  for (const auto& Entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int Fd = std::stoi(Entry.path().filename().string());
    int Type = 0;
    socklen_t L = sizeof Type;
    if (::getsockopt(Fd, SOL_SOCKET, SO_TYPE, &Type, &L) != 0 || Type != SOCK_STREAM) continue;
    int Listening = 0;
    L = sizeof Listening;
    ::getsockopt(Fd, SOL_SOCKET, SO_ACCEPTCONN, &Listening, &L);
    if (Listening) continue;
    sockaddr_in A{};
    L = sizeof A;
    if ((Local ? ::getsockname(Fd, reinterpret_cast<sockaddr*>(&A), &L)
               : ::getpeername(Fd, reinterpret_cast<sockaddr*>(&A), &L)) != 0)
      continue;
    if (A.sin_family == AF_INET && ntohs(A.sin_port) == Port) Found.push_back(Fd);
  }
  return Found;
}
#endif

// Both ends probe a silent peer, send each flushed message at once (no Nagle
// delay) and never block a thread in a read or a write. An accepted socket
// gets these from its listener on Linux, so this also checks that it still has
// them.
TEST(ConnectionSlotTest, AcceptedAndConnectedSocketsNoticeAVanishedPeerAndSendWithoutDelay) {
#if defined(_WIN32)
  GTEST_SKIP()
      << "finds the library's sockets through /proc/self/fd and reads Linux's keepalive options";
#else
  TEchoServer S;
  ASSERT_TRUE(S.Activate());
  TTimedClient Kept(S.Port, /*AutoConnect=*/false);
  Kept.Conn->Connect();
  ASSERT_TRUE(Kept.Exchange({"hello"}));
  for (bool Accepted : {true, false}) {
    SCOPED_TRACE(Accepted ? "accepted" : "connected");
    std::vector<int> Fds = SocketsOnPort(S.Port, Accepted);
    ASSERT_EQ(Fds.size(), 1u);
    int On = 0, Idle = 0, Interval = 0, Probes = 0;
    socklen_t L = sizeof On;
    ::getsockopt(Fds[0], SOL_SOCKET, SO_KEEPALIVE, &On, &L);
    ::getsockopt(Fds[0], IPPROTO_TCP, TCP_KEEPIDLE, &Idle, &L);
    ::getsockopt(Fds[0], IPPROTO_TCP, TCP_KEEPINTVL, &Interval, &L);
    ::getsockopt(Fds[0], IPPROTO_TCP, TCP_KEEPCNT, &Probes, &L);
    EXPECT_EQ(On, 1);
    EXPECT_LE(Idle + Interval * Probes, 60);
    EXPECT_GT(Idle, 0);
    int NoDelay = 0;
    L = sizeof NoDelay;
    ::getsockopt(Fds[0], IPPROTO_TCP, TCP_NODELAY, &NoDelay, &L);
    EXPECT_NE(NoDelay, 0);
    EXPECT_NE(::fcntl(Fds[0], F_GETFL) & O_NONBLOCK, 0);
  }
#endif
}

// --- 3. Memory held by requests -------------------------------------------------------------

#if !defined(_WIN32)
// Resident and peak memory of process Pid, in KiB.
long StatusKiB(int Pid, const std::string& Field) {
  std::ifstream In("/proc/" + std::to_string(Pid) + "/status");
  std::string Line;
  while (std::getline(In, Line))
    if (Line.rfind(Field + ":", 0) == 0) return std::stol(Line.substr(Field.size() + 1));
  return -1;
}

// An echo server that tells its pid. Args: port, MaxRequestBytes (0: default).
KIV_TEST_CHILD(MemoryServer) {
  if (std::stoul(Args.at(1)) > 0) SetMaxRequestBytes(std::stoul(Args.at(1)));
  TKivServer Server(nullptr);
  Server.SetPort(std::stoi(Args.at(0)));
  Server.SetInterval(1);
  Server.SetSeekOtherTimeout(50);
  Server.OnRequest = [](TKivServer*, TRequest* R) {
    while (!R->IsEOF()) R->WriteLine(R->ReadLine());
  };
  if (!Server.Activate()) return 3;
  std::printf("ready %d\n", static_cast<int>(::getpid()));
  std::fflush(stdout);
  ProcessMessagesUntil([] { return false; }, 600000);
  return 0;
}
#endif

TEST(RequestMemoryTest, UnfinishedRequestsOfTinyLinesStayWithinTheBudget) {
#if defined(_WIN32)
  GTEST_SKIP() << "measures the server process's memory in /proc";
#else
  // The measured case: eight unfinished requests of 1,048,000 one-byte lines.
  const int Requests = kSanitized ? 3 : 8;
  const int Entries = kSanitized ? 100000 : 1048000;
  std::string Body = Conversation(1, {}, false);
  for (int I = 0; I < Entries; ++I) Body += M + "x\r\n";
  constexpr size_t kMiB = 1024 * 1024;
  const struct {
    const char* Name;
    size_t MaxRequestBytes;  // 0: the default
    size_t Counted;          // what the budgets let the requests hold together
  } Cases[] = {
      {"per request", 0, static_cast<size_t>(Requests) * kDefaultMaxRequestBytes},
      // Only the server's budget bounds.
      {"server-wide", size_t{1} << 30, kDefaultMaxTotalRequestBytes},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    const int Port = FreePort();
    Testing::TChildProcess Server("MemoryServer",
                                  {std::to_string(Port), std::to_string(C.MaxRequestBytes)});
    const std::string Ready = Server.ReadLine();
    ASSERT_EQ(Ready.rfind("ready ", 0), 0u) << Ready;
    const int Pid = std::stoi(Ready.substr(6));
    std::vector<std::unique_ptr<TRawPeer>> Peers;
    std::vector<std::thread> Senders;
    for (int I = 0; I < Requests; ++I) {
      Peers.push_back(std::make_unique<TRawPeer>(Port));
      Senders.emplace_back([&, P = Peers.back().get()] { P->Send(Body); });
    }
    for (auto& T : Senders) T.join();
    // Everything sent has been taken in (or dropped) once a new client is answered.
    TRawPeer Next(Port);
    ASSERT_TRUE(Next.Send(Conversation(2, {M + "next"})));
    EXPECT_TRUE(Next.ReadLines(4, 60000));
    EXPECT_EQ(Next.Received, (Lines{"@answer", "@cod 2", M + "next", "@end"}));
    const long Peak = StatusKiB(Pid, "VmHWM");
    std::printf("[ figures ] %s: peak resident %ld MiB, now %ld MiB\n", C.Name, Peak / 1024,
                StatusKiB(Pid, "VmRSS") / 1024);
    // An entry takes at most what it counts once its request's list of
    // entries has room to spare; while the list grows, its old and its new
    // room are both held for a moment: up to 1.5 times. Beside them, the
    // process itself and the lines in flight.
    if (!kSanitized) {
      EXPECT_LT(static_cast<size_t>(Peak) * 1024, C.Counted * 3 / 2 + 16 * kMiB);
    }
  }
#endif
}

TEST(RequestMemoryTest, EntriesCountWithWhatKeepingThemCosts) {
  // 1,000 one-byte entries are far more than 2,000 bytes of memory.
  TSetting<size_t> Limit(SetMaxRequestBytes, MaxRequestBytes,
                         1000 * (2 + kRequestEntryOverhead) - 1);
  TEchoServer S;
  ASSERT_TRUE(S.Activate());
  Lines Body(1000, M + "x");
  TRawPeer Big(S.Port);
  ASSERT_TRUE(Big.Send(Conversation(1, Body)));
  EXPECT_TRUE(Big.WaitForClose());
  Body.pop_back();
  Testing::TLinePeer Fits(S.Port);
  Lines Whole{"@request", "@cod 2", "@prior1"};
  Whole.insert(Whole.end(), Body.begin(), Body.end());
  Whole.push_back("@end");
  Fits.Send(Whole);
  EXPECT_TRUE(Fits.WaitForLines(3 + Body.size()));
}

// --- 4. A client facing a server that does not accept or does not read ----------------------

TEST(StalledServerTest, ConnectToAFullAcceptQueueFailsWithinConnectTimeout) {
#if defined(_WIN32)
  GTEST_SKIP() << "fills a raw POSIX listener's accept queue; Windows refuses a connection to a "
                  "full queue instead of leaving it waiting";
#else
  EXPECT_EQ(ConnectTimeout(), 8000);
  EXPECT_EQ(SendTimeout(), 8000);
  constexpr int kTimeoutMs = 1000;
  TSetting<int> Timeout(SetConnectTimeout, ConnectTimeout, kTimeoutMs);
  // A listener that never accepts, its queue full.
  int Listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(Listener, reinterpret_cast<sockaddr*>(&A), sizeof A), 0);
  ::listen(Listener, 0);
  socklen_t L = sizeof A;
  ::getsockname(Listener, reinterpret_cast<sockaddr*>(&A), &L);
  const int Port = ntohs(A.sin_port);
  std::vector<int> Queued;
  for (int I = 0; I < 16; ++I) {
    int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A);
    Queued.push_back(Fd);
    pollfd P = {Fd, POLLOUT, 0};
    if (::poll(&P, 1, 200) == 0) break;  // this one hangs: the queue is full
  }
  TTimedClient Client(Port);
  const int64_t Start = NowMs();
  EXPECT_THROW(Client.Exchange({"x"}), ETCPError);
  std::printf("[ figures ] connect failed after %lld ms (ConnectTimeout %d ms)\n",
              static_cast<long long>(NowMs() - Start), kTimeoutMs);
  EXPECT_LT(NowMs() - Start, kTimeoutMs + 1000);
  EXPECT_GE(NowMs() - Start, kTimeoutMs - 50);
  EXPECT_FALSE(Client.Conn->Busy());
  for (int Fd : Queued) ::close(Fd);
  ::close(Listener);
#endif
}

TEST(StalledServerTest,
     ARequestToAServerThatNeverReadsFailsWithinSendTimeoutAndFreesTheConnection) {
#if defined(_WIN32)
  GTEST_SKIP() << "the server that never reads is a raw POSIX listener";
#else
  constexpr int kTimeoutMs = 1000;
  TSetting<int> Timeout(SetSendTimeout, SendTimeout, kTimeoutMs);
  // A server that accepts but never reads: connections are queued, never taken.
  int Listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(Listener, reinterpret_cast<sockaddr*>(&A), sizeof A), 0);
  ::listen(Listener, 8);
  socklen_t L = sizeof A;
  ::getsockname(Listener, reinterpret_cast<sockaddr*>(&A), &L);
  TTimedClient Client(ntohs(A.sin_port), /*AutoConnect=*/false);
  Client.Conn->Connect();
  // 32 MiB: more than every buffer between the two.
  const Lines Big(32 * 1024, std::string(1023, 'q'));
  const int64_t Start = NowMs();
  try {
    Client.Exchange(Big);
    ADD_FAILURE() << "the request did not fail";
  } catch (const ETCPError&) {
  }
  std::printf("[ figures ] request failed after %lld ms (SendTimeout %d ms)\n",
              static_cast<long long>(NowMs() - Start), kTimeoutMs);
  EXPECT_LT(NowMs() - Start, kTimeoutMs + 1000);
  EXPECT_FALSE(Client.Conn->Busy());
  EXPECT_FALSE(Client.Conn->Connected());
  ::close(Listener);

  // The same connection works with a server that reads.
  TEchoServer S;
  ASSERT_TRUE(S.Activate());
  Client.Conn->SetPort(S.Port);
  Client.Conn->Connect();
  EXPECT_TRUE(Client.Exchange({"fine"}));
#endif
}

// --- 5. A machine without a network ---------------------------------------------------------

// True when this process sees no network interface but loopback: a broadcast
// to the default targets then cannot leave the machine.
bool OnlyLoopback() {
  for (const TInterfaceAddress& I : LocalInterfaces())
    if (!I.Loopback) return false;
  return true;
}

TEST(NoNetworkTest, AServerStartsWhereOnlyLoopbackIsUpWhileASearchStillFails) {
  if (!OnlyLoopback()) GTEST_SKIP() << "needs a namespace whose only interface is loopback";
  const std::string Loopback = BroadcastTarget();
  SetBroadcastTarget("");  // the default targets: none is reachable here
  struct TRestore {
    std::string Target;
    ~TRestore() { SetBroadcastTarget(Target); }
  } Restore{Loopback};
  TEchoServer S;
  EXPECT_TRUE(S.Activate());
  TTimedClient Local(S.Port);
  EXPECT_TRUE(Local.Exchange({"local"}));
  // A search asks for the network: it reports that there is none.
  EXPECT_THROW(Local.Conn->SeekServer(), ESocketError);
}

// --- 6. A flood of search datagrams -----------------------------------------------------------

TEST(DatagramFloodTest, SearchesFindTheServerDuringAFloodOfSeekDatagrams) {
#if defined(_WIN32)
  GTEST_SKIP() << "floods the server with datagrams from a raw POSIX socket";
#else
  const int PerSecond = kSanitized ? 2000 : 20000;
  TEchoServer S;
  S.Server->SetSeekKey("flood");
  ASSERT_TRUE(S.Activate());
  std::atomic<bool> Flooding{true};
  std::atomic<long> Sent{0};
  std::thread Flooder([&] {
    int Fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in To{};
    To.sin_family = AF_INET;
    To.sin_port = htons(static_cast<uint16_t>(S.Port));
    To.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string Seek = MakeSeekRequest("flood");
    const int64_t Start = NowMs();
    while (Flooding) {
      const long Due = (NowMs() - Start) * PerSecond / 1000;
      while (Sent < Due)
        if (::sendto(Fd, Seek.data(), Seek.size(), 0, reinterpret_cast<sockaddr*>(&To),
                     sizeof To) >= 0)
          ++Sent;
      // Its replies are of no interest: drop them.
      char Buffer[2048];
      while (::recv(Fd, Buffer, sizeof Buffer, MSG_DONTWAIT) > 0) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(Fd);
  });
  ProcessMessagesUntil([] { return false; }, 500);  // the flood is on
  TKivConnection Seeker(nullptr);
  Seeker.SetSeekKey("flood");
  Seeker.SetPort(S.Port);
  int Found = 0;
  for (int I = 0; I < 5; ++I) Found += Seeker.SeekServer().empty() ? 0 : 1;
  Flooding = false;
  Flooder.join();
  std::printf("[ figures ] %ld seek datagrams sent; %d of 5 searches found the server\n",
              Sent.load(), Found);
  EXPECT_EQ(Found, 5);
#endif
}

}  // namespace
}  // namespace KivTrans2
