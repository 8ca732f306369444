// server/request_queues.h — TRequestQueues, the server's requests between their
// arrival and their answer: one queue per priority, the requests still arriving
// over TCP, the request being answered, and what the arriving requests hold in
// memory. Internal to the server.
//
// Threads: the connection threads feed it (Intake), the main thread takes the
// requests out one at a time (Next, then Finish); one lock guards it all.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "KivTrans2/host/thread_annotations.h"
#include "KivTrans2/message/line_codec.h"
#include "KivTrans2/message/request.h"

namespace KivTrans2 {

class TRequestQueues {
 public:
  using TRequestPtr = std::shared_ptr<TRequest>;

  // What one line from a connection did.
  struct TIntakeResult {
    bool Applied = false;  // false: the server is stopping, the line was ignored
    bool Kept = true;      // false: the request went past a limit and was dropped
    bool Wake = false;     // a request was queued: the dispatch tick is due
  };

  // MaxPriorities queues, served most urgent (1) first.
  explicit TRequestQueues(int MaxPriorities);

  // True when every queue is empty.
  bool Idle() const KIV_EXCLUDES(FLock);
  // Gives MaxPriorities queues; false (and no change) while requests are queued.
  bool Resize(int MaxPriorities) KIV_EXCLUDES(FLock);
  // Number of requests queued at Priority (1..MaxPriorities); 0 outside.
  int Count(int Priority) const KIV_EXCLUDES(FLock);
  // Number of requests still arriving over TCP.
  int IncomingCount() const KIV_EXCLUDES(FLock);
  // Empties every queue and the incoming list.
  void Clear() KIV_EXCLUDES(FLock);

  // Queues a whole request (a request file); true when the dispatch tick is
  // to be asked for.
  bool Add(const TRequestPtr& Request) KIV_EXCLUDES(FLock);

  // Applies the lines a connection received for its request R, in order,
  // under one hold of the lock. While R is being answered a line is held back
  // until the answer is complete or Destroying is set; then, when Stopping is
  // set, it and the lines after it are ignored. Otherwise BeforeLine runs
  // with the line's kind (under the lock, before the line takes effect) and
  // the line is applied; a line that takes the request past MaxRequestEntries()
  // or MaxRequestBytes(), or the server past MaxTotalRequestBytes(), drops
  // the request from every list and empties it, and the lines after it are
  // ignored. The lines are moved from.
  using TBeforeLine = std::function<void(TServerLineKind Kind)>;
  TIntakeResult Intake(const TRequestPtr& R, std::vector<std::string>& Lines,
                       const std::atomic<bool>& Destroying, const std::atomic<bool>& Stopping,
                       const TBeforeLine& BeforeLine) KIV_EXCLUDES(FLock);
  // The same for one line.
  TIntakeResult Intake(const TRequestPtr& R, std::string Line, const std::atomic<bool>& Destroying,
                       const std::atomic<bool>& Stopping, const TBeforeLine& BeforeLine)
      KIV_EXCLUDES(FLock);

  // The oldest request of the most urgent non-empty queue and its priority;
  // null when every queue is empty. With Answering it counts as being
  // answered until Finish.
  TRequestPtr Next(int& Priority, bool Answering) KIV_EXCLUDES(FLock);
  // The answer to R (queued at Priority) is complete or given up: R leaves the
  // head of its queue (if it is still there) and no longer counts as being
  // answered. True when R came over TCP and is queued nowhere any more: its
  // entries are released and its connection is idle. QueuesEmpty, when given,
  // tells whether every queue was empty then.
  bool Finish(int Priority, const TRequestPtr& R, bool* QueuesEmpty = nullptr) KIV_EXCLUDES(FLock);

  // Removes every occurrence of Request from the lists and forgets what its
  // entries cost (its connection has ended).
  void Delete(const TRequest* Request) KIV_EXCLUDES(FLock);
  // Delete, and the request's entries go too.
  void Drop(const TRequestPtr& Request) KIV_EXCLUDES(FLock);

  // Wakes the connections holding back their next lines, so that they look
  // at Destroying again.
  void WakeHeldBack() KIV_EXCLUDES(FLock);

  // Bytes the arriving requests' entries hold now, counted as for
  // MaxTotalRequestBytes().
  size_t HeldBytes() const KIV_EXCLUDES(FLock);

  // Applies Line to R under the lock, without holding it back: the line rule
  // alone (tests and fuzzing). REQUIRES: R not being answered.
  bool IntakeLineForTest(const TRequestPtr& R, std::string Line) KIV_EXCLUDES(FLock);
  // The entries of answered requests that wait for their connection's thread
  // to free them (tests).
  size_t SpentEntriesForTest() const KIV_EXCLUDES(FLock);
  // Checks that the lists hold only Only, at most once incoming and never in
  // the unserved queue 0 (tests and fuzzing).
  bool ListsHoldOnly(const TRequest* Only) const KIV_EXCLUDES(FLock);
  // Checks that every live request's record counts its places in the lists
  // right (tests and fuzzing).
  bool PlacesAgreeForTest() const KIV_EXCLUDES(FLock);

 private:
  bool IdleLocked() const KIV_REQUIRES(FLock);
  int ClampPriority(int Priority) const KIV_REQUIRES(FLock);
  struct TIntakeSize;
  // Appends to the queue of the request's priority and sets FWakeDue; Record
  // is the request's record, when it has one.
  void Enqueue(const TRequestPtr& Request, TIntakeSize* Record) KIV_REQUIRES(FLock);
  // Applies Line, of the given Kind, to R. Size is R's record in
  // FIntakeBytes, looked up (or made) here when null; null again when R was
  // dropped.
  bool IntakeLine(const TRequestPtr& R, TServerLineKind Kind, std::string Line, TIntakeSize*& Size)
      KIV_REQUIRES(FLock);
  // Counts Stored more bytes and an entry against R's (Size, its record) and
  // the server's budgets; false when a limit would be crossed (nothing
  // counted then).
  bool CountEntry(const TRequestPtr& R, TIntakeSize& Size, size_t Stored) KIV_REQUIRES(FLock);
  // Removes every occurrence of Request from the lists. Record, when given,
  // is Request's own record and tells where to look; without it every list
  // is looked through.
  void DeleteLocked(const TRequest* Request, TIntakeSize* Record = nullptr) KIV_REQUIRES(FLock);
  // Request's record in FIntakeBytes, null when it has none. It may have
  // been left by a request that has gone at the same address (OwnedBy).
  TIntakeSize* FindIntakeLocked(const TRequest* Request) KIV_REQUIRES(FLock);
  // R's own record, made when it has none or the one there is not R's.
  TIntakeSize& RecordLocked(const TRequestPtr& R) KIV_REQUIRES(FLock);
  // Makes Size R's record: what it counted is given back, and R's places in
  // the lists are counted afresh.
  void ResetRecordLocked(TIntakeSize& Size, const TRequestPtr& R) KIV_REQUIRES(FLock);
  // Gives back what a request's entries counted; the record stays for the
  // connection's next request, which then allocates none.
  void ReleaseIntakeLocked(TIntakeSize& Size) KIV_REQUIRES(FLock);
  // Gives back what Request's entries counted and forgets its record (the
  // request has gone or was dropped).
  void ForgetIntakeLocked(const TRequest* Request) KIV_REQUIRES(FLock);
  void DropLocked(const TRequestPtr& Request) KIV_REQUIRES(FLock);
  // Empties R's entries once it is answered: a small request's go to its
  // record's (Size) Spent, a large one's are freed at once.
  void SpendLinesLocked(TRequest& R, TIntakeSize* Size) KIV_REQUIRES(FLock);

  mutable TMutex FLock;
  // Signalled when an answer is complete, for a connection holding back its
  // next lines. Notified under the lock only: a waiter's condition reads
  // Destroying, which is set without the lock, and a notify outside it could
  // fall between the waiter's look and its wait (a lost wake-up).
  TCondVar FAnswerDone KIV_GUARDED_BY(FLock);
  std::vector<std::deque<TRequestPtr>> FQueues KIV_GUARDED_BY(FLock);  // [0] never served
  std::vector<TRequestPtr> FIncoming KIV_GUARDED_BY(FLock);
  const TRequest* FAnswering KIV_GUARDED_BY(FLock) = nullptr;
  bool FWakeDue KIV_GUARDED_BY(FLock) = false;  // Enqueue since the last look
  // What the entries each TCP request has stored since its "@request" cost
  // (text and kRequestEntryOverhead each), and their sum over the server.
  // An entry whose request has gone (Request expired) counts as none.
  struct TIntakeSize {
    std::weak_ptr<TRequest> Request;
    size_t Bytes = 0;
    // The answered request's entries, until the connection's next lines
    // (its thread frees them) or its end. Not counted in Bytes.
    std::vector<std::string> Spent;
    // How often the request stands in FIncoming and in the queues, kept with
    // every change of the lists: with many clients the lists are long, and a
    // request is looked for only where it stands.
    uint32_t Incoming = 0;
    uint32_t Queued = 0;
    bool OwnedBy(const TRequestPtr& R) const {
      // The same request shares its owner; comparing owners takes no reference.
      return !Request.owner_before(R) && !R.owner_before(Request);
    }
  };
  std::unordered_map<const TRequest*, TIntakeSize> FIntakeBytes KIV_GUARDED_BY(FLock);
  size_t FHeldBytes KIV_GUARDED_BY(FLock) = 0;
};

}  // namespace KivTrans2
