// TRequestQueues: the priority queues, the incoming list, the request being
// answered, and the intake rule that fills them from a connection's lines.
#include "KivTrans2/server/request_queues.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "KivTrans2/host/net_settings.h"
#include "KivTrans2/host/sysutils.h"
#include "KivTrans2/host/tcp_server.h"
#include "KivTrans2/message/entry_budget.h"
#include "KivTrans2/message/line_codec.h"

namespace KivTrans2 {

namespace {

constexpr size_t kFirstEntries = 8;
// An answered request whose entries counted up to this many bytes leaves them
// to its connection's thread to free (SpendLinesLocked).
constexpr size_t kSpentBytesKept = 4096;

// The first entry of List (a vector or a deque) for which Is holds, or its end.
// An empty list is not walked: a deque's iterators cost even then.
template <class TList, class TPredicate>
auto FindIn(TList& List, const TPredicate& Is) {
  return List.empty() ? List.end() : std::find_if(List.begin(), List.end(), Is);
}

template <class TList>
uint32_t Occurrences(const TList& List, const TRequest* Request) {
  return static_cast<uint32_t>(std::count_if(
      List.begin(), List.end(), [Request](const auto& R) { return R.get() == Request; }));
}

// How often Request stands in any of Queues.
template <class TQueues>
uint32_t QueuedIn(const TQueues& Queues, const TRequest* Request) {
  uint32_t Queued = 0;
  for (const auto& Queue : Queues) Queued += Occurrences(Queue, Request);
  return Queued;
}

}  // namespace

TRequestQueues::TRequestQueues(int MaxPriorities) {
  Resize(MaxPriorities);
}

bool TRequestQueues::Idle() const {
  TLockGuard Lock(FLock);
  return IdleLocked();
}

bool TRequestQueues::IdleLocked() const {
  for (size_t I = 1; I < FQueues.size(); ++I)
    if (!FQueues[I].empty()) return false;
  return true;
}

bool TRequestQueues::Resize(int MaxPriorities) {
  TLockGuard Lock(FLock);
  if (!IdleLocked()) return false;
  FQueues.resize(static_cast<size_t>(std::max(MaxPriorities, 0)) + 1);
  return true;
}

int TRequestQueues::Count(int Priority) const {
  TLockGuard Lock(FLock);
  if (Priority < 1 || static_cast<size_t>(Priority) >= FQueues.size()) return 0;
  return static_cast<int>(FQueues[static_cast<size_t>(Priority)].size());
}

int TRequestQueues::IncomingCount() const {
  TLockGuard Lock(FLock);
  return static_cast<int>(FIncoming.size());
}

void TRequestQueues::Clear() {
  TLockGuard Lock(FLock);
  for (auto& Queue : FQueues) Queue.clear();
  FIncoming.clear();
  for (auto& Entry : FIntakeBytes) Entry.second.Incoming = Entry.second.Queued = 0;
}

size_t TRequestQueues::HeldBytes() const {
  TLockGuard Lock(FLock);
  return FHeldBytes;
}

void TRequestQueues::WakeHeldBack() {
  TLockGuard Lock(FLock);
  FAnswerDone.notify_all();
}

int TRequestQueues::ClampPriority(int Priority) const {
  int Max = static_cast<int>(FQueues.size()) - 1;
  return std::clamp(Priority, 1, std::max(Max, 1));
}

void TRequestQueues::Enqueue(const TRequestPtr& Request, TIntakeSize* Record) {
  // A priority outside 1..MaxPriorities never indexes a queue: it is clamped,
  // so the client still gets its answer.
  if (FQueues.size() < 2) return;
  Request->Priority = ClampPriority(Request->Priority);
  Request->QueuedAt = TickCountMs();
  FQueues[static_cast<size_t>(Request->Priority)].push_back(Request);
  if (Record) ++Record->Queued;
  FWakeDue = true;
}

bool TRequestQueues::Add(const TRequestPtr& Request) {
  TLockGuard Lock(FLock);
  // A request from a file has no record; one left at its address by a
  // request that has gone is not its own.
  TIntakeSize* Record = FindIntakeLocked(Request.get());
  if (Record && !Record->OwnedBy(Request)) {
    ForgetIntakeLocked(Request.get());
    Record = nullptr;
  }
  Enqueue(Request, Record);
  return std::exchange(FWakeDue, false);
}

// --- Taking requests out (main thread) --------------------------------------------

TRequestQueues::TRequestPtr TRequestQueues::Next(int& Priority, bool Answering) {
  TLockGuard Lock(FLock);
  for (size_t I = 1; I < FQueues.size(); ++I) {
    if (!FQueues[I].empty()) {
      Priority = static_cast<int>(I);
      // The connection holds back lines for it until the answer is complete.
      if (Answering) FAnswering = FQueues[I].front().get();
      return FQueues[I].front();
    }
  }
  return nullptr;
}

bool TRequestQueues::Finish(int Priority, const TRequestPtr& R, bool* QueuesEmpty) {
  TLockGuard Lock(FLock);
  if (FAnswering == R.get()) FAnswering = nullptr;
  TIntakeSize* Size = R->Peer ? FindIntakeLocked(R.get()) : nullptr;
  const bool Counted = Size && Size->OwnedBy(R);
  // The head may have changed meanwhile: the connection ended, or the queue
  // was emptied. Remove it only if it is still this request.
  if (static_cast<size_t>(Priority) < FQueues.size()) {
    auto& Queue = FQueues[static_cast<size_t>(Priority)];
    if (!Queue.empty() && Queue.front() == R) {
      Queue.pop_front();
      if (Counted) --Size->Queued;
    }
  }
  // An answered TCP request holds nothing until its connection's next
  // "@request", and its connection is idle.
  bool Released = false;
  if (R->Peer) {
    auto Is = [&R](const TRequestPtr& P) { return P == R; };
    const bool Listed =
        Counted ? Size->Queued > 0
                : std::any_of(FQueues.begin(), FQueues.end(),
                              [&](const auto& Queue) { return FindIn(Queue, Is) != Queue.end(); });
    if (!Listed) {
      SpendLinesLocked(*R, Size);
      if (Size) ReleaseIntakeLocked(*Size);
      Released = true;
    }
  }
  if (QueuesEmpty) *QueuesEmpty = IdleLocked();
  FAnswerDone.notify_all();
  return Released;
}

// --- Leaving the lists ----------------------------------------------------------------

void TRequestQueues::Delete(const TRequest* Request) {
  TLockGuard Lock(FLock);
  DeleteLocked(Request);
  ForgetIntakeLocked(Request);
}

void TRequestQueues::Drop(const TRequestPtr& Request) {
  TLockGuard Lock(FLock);
  DropLocked(Request);
}

void TRequestQueues::SpendLinesLocked(TRequest& R, TIntakeSize* Size) {
  // A small request's entries wait for its connection's thread, which made
  // them: freed there, the allocator hands them out again to that thread's
  // next lines, where freed here they would pile up on the main thread.
  if (Size && Size->Bytes <= kSpentBytesKept && Size->Spent.empty())
    Size->Spent.swap(R.Lines);
  else
    std::vector<std::string>().swap(R.Lines);
}

size_t TRequestQueues::SpentEntriesForTest() const {
  TLockGuard Lock(FLock);
  size_t Count = 0;
  for (const auto& Entry : FIntakeBytes) Count += Entry.second.Spent.size();
  return Count;
}

TRequestQueues::TIntakeSize* TRequestQueues::FindIntakeLocked(const TRequest* Request) {
  auto It = FIntakeBytes.find(Request);
  return It == FIntakeBytes.end() ? nullptr : &It->second;
}

TRequestQueues::TIntakeSize& TRequestQueues::RecordLocked(const TRequestPtr& R) {
  TIntakeSize& Size = FIntakeBytes[R.get()];
  if (!Size.OwnedBy(R)) ResetRecordLocked(Size, R);
  return Size;
}

void TRequestQueues::ResetRecordLocked(TIntakeSize& Size, const TRequestPtr& R) {
  FHeldBytes -= Size.Bytes;
  // Once per connection: the lists are looked through only here.
  Size = {R, 0, {}, Occurrences(FIncoming, R.get()), QueuedIn(FQueues, R.get())};
}

void TRequestQueues::ReleaseIntakeLocked(TIntakeSize& Size) {
  FHeldBytes -= Size.Bytes;
  Size.Bytes = 0;
}

void TRequestQueues::ForgetIntakeLocked(const TRequest* Request) {
  auto It = FIntakeBytes.find(Request);
  if (It == FIntakeBytes.end()) return;
  FHeldBytes -= It->second.Bytes;
  FIntakeBytes.erase(It);
}

void TRequestQueues::DropLocked(const TRequestPtr& Request) {
  DeleteLocked(Request.get());
  std::vector<std::string>().swap(Request->Lines);
  ForgetIntakeLocked(Request.get());
}

void TRequestQueues::DeleteLocked(const TRequest* Request, TIntakeSize* Record) {
  auto Is = [Request](const TRequestPtr& R) { return R.get() == Request; };
  auto RemoveFrom = [&](auto& List) {
    auto First = FindIn(List, Is);
    if (First != List.end()) List.erase(std::remove_if(First, List.end(), Is), List.end());
  };
  // Request's own record tells where it stands; one looked up here may be a
  // gone request's, so every list is looked through then.
  const bool Known = Record != nullptr;
  if (!Known) Record = FindIntakeLocked(Request);
  if (!Known || Record->Incoming > 0) RemoveFrom(FIncoming);
  if (!Known || Record->Queued > 0)
    for (size_t I = 1; I < FQueues.size(); ++I) RemoveFrom(FQueues[I]);
  if (Record) Record->Incoming = Record->Queued = 0;
}

// --- TCP intake (connection threads) --------------------------------------------------

TRequestQueues::TIntakeResult TRequestQueues::Intake(const TRequestPtr& R,
                                                     std::vector<std::string>& Lines,
                                                     const std::atomic<bool>& Destroying,
                                                     const std::atomic<bool>& Stopping,
                                                     const TBeforeLine& BeforeLine) {
  // The last answered request's entries, freed on this thread after the lock.
  std::vector<std::string> Spent;
  TUniqueLock Lock(FLock);
  // R's record, looked up once for the lines of the batch.
  TIntakeSize* Size = FindIntakeLocked(R.get());
  if (Size && !Size->OwnedBy(R)) ResetRecordLocked(*Size, R);
  if (Size) Spent.swap(Size->Spent);
  TIntakeResult Result;
  auto Answered = [&]() KIV_REQUIRES(FLock) { return FAnswering != R.get() || Destroying.load(); };
  for (std::string& Line : Lines) {
    // A new request's lines may arrive while the previous one on this
    // connection is still being answered (after a client time-out): hold them
    // back. Another thread accepts connections meanwhile.
    if (!Answered()) {
      Lock.unlock();
      TTcpServer::ReleaseLead();
      Lock.lock();
      FAnswerDone.wait(Lock, Answered);
      Size = nullptr;  // the record may have gone meanwhile
    }
    if (Stopping) break;
    const TServerLineKind Kind = ClassifyServerLine(Line);
    if (BeforeLine) BeforeLine(Kind);
    Result.Applied = true;
    Result.Kept = IntakeLine(R, Kind, std::move(Line), Size);
    if (!Result.Kept) break;
  }
  Result.Wake = std::exchange(FWakeDue, false);
  return Result;
}

TRequestQueues::TIntakeResult TRequestQueues::Intake(const TRequestPtr& R, std::string Line,
                                                     const std::atomic<bool>& Destroying,
                                                     const std::atomic<bool>& Stopping,
                                                     const TBeforeLine& BeforeLine) {
  std::vector<std::string> Lines;
  Lines.push_back(std::move(Line));
  return Intake(R, Lines, Destroying, Stopping, BeforeLine);
}

bool TRequestQueues::IntakeLineForTest(const TRequestPtr& R, std::string Line) {
  TLockGuard Lock(FLock);
  TIntakeSize* Size = nullptr;
  const TServerLineKind Kind = ClassifyServerLine(Line);
  const bool Kept = IntakeLine(R, Kind, std::move(Line), Size);
  FWakeDue = false;
  return Kept;
}

bool TRequestQueues::PlacesAgreeForTest() const {
  TLockGuard Lock(FLock);
  for (const auto& [Key, Size] : FIntakeBytes) {
    const TRequestPtr R = Size.Request.lock();
    if (!R || R.get() != Key) continue;  // left by a request that has gone
    if (Size.Incoming != Occurrences(FIncoming, Key) || Size.Queued != QueuedIn(FQueues, Key))
      return false;
  }
  return true;
}

bool TRequestQueues::ListsHoldOnly(const TRequest* Only) const {
  TLockGuard Lock(FLock);
  auto Is = [Only](const TRequestPtr& P) { return P.get() == Only; };
  bool Ok = FAnswering == nullptr && FIncoming.size() <= 1 &&
            std::all_of(FIncoming.begin(), FIncoming.end(), Is) && !FQueues.empty() &&
            FQueues[0].empty();
  for (const auto& Queue : FQueues) Ok = Ok && std::all_of(Queue.begin(), Queue.end(), Is);
  return Ok;
}

bool TRequestQueues::CountEntry(const TRequestPtr& R, TIntakeSize& Size, size_t Stored) {
  const TEntryBudget Request(MaxRequestEntries(), MaxRequestBytes());
  const TEntryBudget Server(TEntryBudget::kUnlimited, MaxTotalRequestBytes());
  if (!Request.Within(R->Lines.size() + 1, Size.Bytes + Stored) ||
      !Server.Within(0, FHeldBytes + Stored))
    return false;
  Size.Bytes += Stored;
  FHeldBytes += Stored;
  return true;
}

bool TRequestQueues::IntakeLine(const TRequestPtr& R, TServerLineKind Kind, std::string Line,
                                TIntakeSize*& Size) {
  // The lines that become an entry count towards the request's limits, with
  // what keeping an entry costs beside its text.
  size_t Stored = 0;
  bool Stores = true;
  if (Kind == TServerLineKind::Data)
    Stored = Line.size();
  else if (Kind == TServerLineKind::CsEnd)
    Stored = std::string_view(kCsEndLine).size();
  else if (Kind != TServerLineKind::EmptyString)
    Stores = false;
  // A request that enters or leaves a list needs its record too.
  const bool Moves = Kind == TServerLineKind::End || Kind == TServerLineKind::Request;
  if (!Size && (Stores || Moves)) Size = &RecordLocked(R);
  if (Stores) {
    if (!CountEntry(R, *Size, Stored + kRequestEntryOverhead)) {
      Size = nullptr;  // the drop forgets the record
      DropLocked(R);
      return false;
    }
  }
  switch (Kind) {
    case TServerLineKind::Data:
      R->Lines.push_back(std::move(Line));
      break;
    case TServerLineKind::Prior:
      if (auto P = ParsePriorityChar(Line)) R->Priority = *P;
      break;
    case TServerLineKind::End:
      // Queued once, under its latest priority: a repeated "@end" moves the
      // request instead of adding it again, so a peer cannot grow a queue
      // without end nor have one request answered over and over.
      DeleteLocked(R.get(), Size);
      Enqueue(R, Size);
      break;
    case TServerLineKind::Request:
      DeleteLocked(R.get(), Size);
      FIncoming.push_back(R);
      ++Size->Incoming;
      R->Lines.clear();
      // Room for a usual request's entries at once, not one growth after
      // another (the answered request's room went with its entries).
      R->Lines.reserve(kFirstEntries);
      ReleaseIntakeLocked(*Size);
      break;
    case TServerLineKind::Cod:
      if (auto C = ParseCode(Line)) R->Code = *C;
      break;
    case TServerLineKind::EmptyString:
      R->Lines.emplace_back();
      break;
    case TServerLineKind::CsEnd:
      R->Lines.push_back(kCsEndLine);
      break;
    case TServerLineKind::Empty:
    case TServerLineKind::Other:
      break;
  }
  return true;
}

}  // namespace KivTrans2
