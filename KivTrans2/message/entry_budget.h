// message/entry_budget.h — the budget of a request or an answer: at most so
// many entries and so many bytes. Internal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace KivTrans2 {

// Which limit a count crosses.
enum class TBudgetLimit { None, Entries, Bytes };

// Entries and bytes against their limits: a count is within the budget while
// it holds at most MaxEntries entries and MaxBytes bytes.
class TEntryBudget {
 public:
  static constexpr size_t kUnlimited = std::numeric_limits<size_t>::max();

  TEntryBudget(size_t MaxEntries, uint64_t MaxBytes)
      : FMaxEntries(MaxEntries), FMaxBytes(MaxBytes) {}

  // The limit that Entries entries of Bytes bytes in all cross; the entries'
  // limit first when both are crossed. (Bytes are 64-bit: a file's size on a
  // 32-bit host too.)
  TBudgetLimit Over(size_t Entries, uint64_t Bytes) const {
    if (Entries > FMaxEntries) return TBudgetLimit::Entries;
    if (Bytes > FMaxBytes) return TBudgetLimit::Bytes;
    return TBudgetLimit::None;
  }
  bool Within(size_t Entries, uint64_t Bytes) const {
    return Over(Entries, Bytes) == TBudgetLimit::None;
  }

 private:
  size_t FMaxEntries;
  uint64_t FMaxBytes;
};

}  // namespace KivTrans2
