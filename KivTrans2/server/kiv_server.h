// server/kiv_server.h — TKivServer, the component that receives requests from
// clients, queues them by priority and answers them one per tick on the main
// thread through OnRequest. Public API.
//
// Threads: every operation here is called on the main thread, and every event
// runs there, except OnPeerConnect and OnPeerDisconnect, which run on the TCP
// connection's own thread (and so may be set only while the server is
// inactive). The queues are shared with the connection threads
// and guarded by one lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "KivTrans2/discovery/machine.h"
#include "KivTrans2/host/component.h"
#include "KivTrans2/host/kiv_export.h"
#include "KivTrans2/message/request.h"

namespace KivTrans2 {

class TKivServer;
class TKivTransThreadTimer;
class TRequestQueues;
class TTcpServer;
class TTcpServerConnection;
class TUdpServer;
class TUdpClient;
class TUdpBinding;
class TIPWatch;

// The application's answer handler: read Request, write the answer through it.
using TRequestEvent = std::function<void(TKivServer* Sender, TRequest* Request)>;
// A TCP peer connected or disconnected; runs on the connection's thread.
using TPeerEvent = std::function<void(const std::shared_ptr<TTcpServerConnection>& Peer)>;

// TKivServer's OnPeerConnect and OnPeerDisconnect. The connection threads call
// them without a lock, so they are set (on the main thread) only while the
// server is inactive: assigning one while it is active raises EKivServerError
// "Could not set OnPeerConnect. Server is active." (OnPeerDisconnect likewise)
// and keeps the handler as it was.
class KIV_API TPeerEventSlot {
 public:
  TPeerEventSlot(const TPeerEventSlot&) = delete;
  TPeerEventSlot& operator=(const TPeerEventSlot&) = delete;
  TPeerEventSlot& operator=(TPeerEvent Handler);

  explicit operator bool() const { return static_cast<bool>(FHandler); }
  void operator()(const std::shared_ptr<TTcpServerConnection>& Peer) const { FHandler(Peer); }
  const TPeerEvent& Handler() const { return FHandler; }

 private:
  friend class TKivServer;
  KIV_LOCAL TPeerEventSlot(const TKivServer& Owner, const char* Name)
      : FOwner(Owner), FName(Name) {}

  const TKivServer& FOwner;
  const char* const FName;
  TPeerEvent FHandler;
};
// The duplicate-server check found servers; the handler may change GiveUpFlag.
// The list and its entries belong to the check and go when the handler returns.
using TOtherServerFoundEvent = std::function<void(
    TKivServer* Sender, const std::vector<std::unique_ptr<TMachine>>& OtherServers,
    bool& GiveUpFlag)>;
// A notification datagram arrived; Data is its text after "@notify ".
using TNotificationReceivedEvent = std::function<void(TKivServer* Sender, const std::string& Data)>;

inline constexpr int kDefaultPort = 2000;
inline constexpr uint32_t kDefaultInterval = 25;
inline constexpr int kDefaultMaxPriorities = 3;
inline constexpr int kSeekOtherTimeoutMs = 1000;

class KIV_API TKivServer : public TComponent, public TRequestOwner {
 public:
  // An inactive server; at run time its TCP-mode network components exist from
  // here on. AOwner (may be null) destroys it.
  explicit TKivServer(TComponent* AOwner);
  // Stops both timers first (a server may be destroyed while active), closes the
  // transports, and in FS mode deletes the marker file and cleans the directory.
  ~TKivServer() override;

  static const TComponentClass& Class();
  const TComponentClass& ClassInfo() const override { return Class(); }

  // True when the server has started, False when the start was given up because
  // another server with this key runs on this machine (TCP) or another server
  // serves the directory (FS: its marker file is refreshed while it is
  // watched, for up to 3.5 s when a marker exists; queued main-thread calls
  // are served meanwhile). Raises EKivServerError when a port is taken (and
  // then leaves nothing bound), EFileSystemError when the marker file cannot
  // be created (and then takes no request files).
  bool Activate();
  // Stops intake, answers everything queued, then closes the transports and
  // empties the lists.
  void DeActivate();
  bool Active() const { return FActive; }
  // True when every queue is empty.
  bool Idle() const;
  // Copies Port into the TCP and UDP transports.
  void UpdateBindings();

  // --- Published properties ---
  int MaxPriorities() const { return FMaxPriorities; }
  // Raises EKivServerError while requests are queued, while active, or for a
  // value below 1.
  void SetMaxPriorities(int Value);
  bool UseTCP() const { return FUseTCP; }
  void SetUseTCP(bool Value);
  int Port() const { return FPort; }
  void SetPort(int Value);
  const std::string& ServerDir() const { return FServerDir; }
  // Cleans the directory that the old value names (not when it was empty).
  void SetServerDir(const std::string& Value);
  const std::string& SeekKey() const { return FSeekKey; }
  void SetSeekKey(const std::string& Value) { FSeekKey = Value; }
  TRequestEvent OnRequest;
  TOtherServerFoundEvent OnOtherServerFound;
  TNotificationReceivedEvent OnNotificationReceived;

  // --- Public, not published ---
  uint32_t Interval() const { return FInterval; }
  // Changes the pause of both timers from their next pause on (the file
  // timer's is at least 5 ms where the server directory is a network share).
  void SetInterval(uint32_t Value);
  // False (the default): the dispatch tick runs every Interval. True: it does
  // not run while every queue is empty; a request queued then is served at once
  // when at least Interval has passed since the previous tick, else when it has.
  // Ticks stay at least Interval apart, one request each, most urgent first.
  // In FS mode the file tick likewise runs when the server directory changes
  // (at most once a millisecond, and once a second in case a change went
  // unseen), or every Interval (at least 5 ms) where the system does not
  // report changes (a network share).
  bool WakeOnRequest() const { return FWakeOnRequest.load(); }
  void SetWakeOnRequest(bool Value);
  // FS mode: a running server removes answer files (".ANS", ".AN1") and
  // request working files (".RE1") that have stayed this long, looking about
  // once a minute (or every StaleFileAge when that is shorter). Ten answer
  // windows (80 s) by default.
  uint32_t StaleFileAge() const { return FStaleFileAge; }
  void SetStaleFileAge(uint32_t Ms) { FStaleFileAge = Ms; }
  // Wait for each reply of the duplicate-server check (1000 ms by default).
  int SeekOtherTimeout() const { return FSeekOtherTimeout; }
  void SetSeekOtherTimeout(int Ms) { FSeekOtherTimeout = Ms; }
  // Run on the connection's thread; set them while the server is inactive.
  TPeerEventSlot OnPeerConnect{*this, "OnPeerConnect"};
  TPeerEventSlot OnPeerDisconnect{*this, "OnPeerDisconnect"};

  // ServerDir with a trailing directory separator; empty when ServerDir is.
  std::string GetServerDir() const;
  bool GetUseTCP() const override { return FUseTCP; }

  // --- The ticks and handlers (run by the timers and transports) ---

  // The dispatch tick: answers the oldest request of the most urgent non-empty
  // queue, if any.
  void TimerOnTimer();
  // Removes every occurrence of Request from the incoming list and every queue,
  // and forgets the size its intake has counted (the connection has ended).
  void DeleteRequest(const TRequest* Request);
  // The file tick: queues every request file of the server directory.
  void ReadFileTimerOnTimer();
  // Deletes the exchange files of the server directory.
  void Clean();
  // The duplicate-server check: False when the start is to be given up. Blocks
  // for at least SeekOtherTimeout, serving the main thread's queued calls
  // meanwhile (other events may run inside Activate).
  bool SeekOtherServer();

  // Number of requests queued at Priority (1..MaxPriorities); 0 outside.
  int QueueCount(int Priority) const;
  // Number of requests still arriving over TCP.
  int IncomingCount() const;

 private:
  static constexpr uint32_t kFileWakeSpacingMs = 1;
  using TRequestPtr = std::shared_ptr<TRequest>;

  // Clean, but answer files (".ANS") may stay: the destructor keeps the
  // answers that clients have not collected yet.
  KIV_LOCAL void CleanExchangeFiles(bool KeepAnswers);
  KIV_LOCAL void CreateNetworkComponents();
  // Asks for the dispatch tick once a request has been queued.
  KIV_LOCAL void WakeDispatch();
  // Whether the dispatch timer ticks only when asked: with WakeOnRequest, and
  // with Interval 0, whose ticks follow each other at once anyway (a tick with
  // every queue empty does nothing, so skipping it changes nothing but the
  // CPU an idle server burns).
  KIV_LOCAL void ApplyDispatchWake();
  // What a tick saw of the queues when it ended: a timer woken on request
  // needs asking for the next tick only while some are left.
  enum class TQueuesLeft { Unknown, None, Some };
  // TimerOnTimer, telling what it left.
  KIV_LOCAL TQueuesLeft Tick();
  KIV_LOCAL TQueuesLeft FinishAnswer(int Priority, const TRequestPtr& Request);
  KIV_LOCAL TQueuesLeft AnswerTCP(int Priority, const TRequestPtr& Request);
  KIV_LOCAL TQueuesLeft AnswerFS(int Priority, const TRequestPtr& Request);
  KIV_LOCAL std::string MarkerFile() const;

  // FS mode on a shared directory (server/file_share.cpp).
  // True when the directory holds a marker whose modification time changes
  // while it is watched: another server serves it. Serves queued main-thread
  // calls while it watches.
  KIV_LOCAL bool LiveMarkerPresent() const;
  // The file timer's pause: Interval, but at least kShareListingSpacingMs
  // where the directory is not local.
  KIV_LOCAL uint32_t FileTimerInterval() const;
  // Notes whether the server directory is local and sets the file timer's
  // pause accordingly.
  KIV_LOCAL void ExamineServerDir();
  // Refreshes the marker's modification time once kMarkerRefreshMs has passed
  // and removes stale exchange files once the housekeeping period has passed.
  KIV_LOCAL void KeepDirectory();
  KIV_LOCAL void RemoveStaleFiles();

  KIV_LOCAL void TCPServerConnect(const std::shared_ptr<TTcpServerConnection>& Peer);
  KIV_LOCAL void TCPServerExecute(const std::shared_ptr<TTcpServerConnection>& Peer);
  KIV_LOCAL void TCPServerDisconnect(const std::shared_ptr<TTcpServerConnection>& Peer);
  KIV_LOCAL void UDPServerUDPRead(const std::string& Data, TUdpBinding& Binding);

  // Owned transports; at run time they exist from construction on.
  std::unique_ptr<TTcpServer> FTCPServer;
  std::unique_ptr<TUdpServer> FUDPServer;
  std::unique_ptr<TUdpClient> FUDPClient;
  std::unique_ptr<TIPWatch> FIPWatch;
  std::unique_ptr<TKivTransThreadTimer> FDispatchTimer;
  std::unique_ptr<TKivTransThreadTimer> FFileTimer;

  // The requests between their arrival and their answer; shared with the
  // connection threads, it has its own lock.
  std::unique_ptr<TRequestQueues> FRequests;

  // Read by the connection threads, written on the main thread.
  std::atomic<bool> FStopping{false};
  std::atomic<bool> FDestroying{false};
  // Written on the main thread; read by whoever queues a request.
  std::atomic<bool> FWakeOnRequest{false};

  // Owned by the main thread.
  bool FActive = false;
  bool FComponentsCreated = false;
  int FPort = kDefaultPort;
  uint32_t FInterval = kDefaultInterval;
  int FMaxPriorities = 0;
  std::string FServerDir;
  std::string FSeekKey;
  bool FUseTCP = true;
  int FSeekOtherTimeout = kSeekOtherTimeoutMs;
  // FS mode, main thread: the marker is this server's (from a successful
  // Activate to DeActivate); the directory is local; when the marker was last
  // refreshed and the directory last kept; the stale-file candidates by name.
  bool FMarkerHeld = false;
  bool FDirLocal = true;
  int64_t FMarkerRefreshedAt = 0;
  int64_t FKeptAt = 0;
  uint32_t FStaleFileAge = 80000;
  struct TSeenFile {
    int64_t FirstSeenMs = 0;
    int64_t ModTime = 0;
    int64_t Size = 0;
  };
  std::unordered_map<std::string, TSeenFile> FSeenFiles;
};

}  // namespace KivTrans2
