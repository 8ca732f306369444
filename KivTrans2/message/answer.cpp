/*
 * Reads the entries of a TAnswer through its Cursor. CheckReadable runs first in each read and
 * raises EKivClientError when there are no entries or the cursor is past them. ReadLine takes one
 * entry, while ReadMultiLines and ReadStringList consume a block up to "@cs-end" or the answer's
 * end. CopyToList drains the rest through ReadLine.
 */
#include "KivTrans2/message/answer.h"

#include <cstddef>

#include "KivTrans2/message/kiv_errors.h"
#include "KivTrans2/message/line_codec.h"

namespace KivTrans2 {

TAnswer::TAnswer(const TComponent* AClient) : Client(AClient) {}

// A Cursor outside 0..Count (the field is public) counts as the end, so no read
// ever indexes outside the entries.
bool TAnswer::IsEOF() const {
  return Cursor < 0 || static_cast<size_t>(Cursor) >= Lines.size();
}

void TAnswer::CheckReadable(const char* Operation) const {
  // Reading can start only when both hold: there is at least one entry and Cursor is inside them.
  if (!Lines.empty() && !IsEOF()) return;
  std::string Message = "Could not run \"";
  if (Client) Message += Client->Name();
  Message += ".";
  Message += Operation;
  Message += Lines.empty() ? "\". Empty answer." : "\". Answer has reached the end.";
  throw EKivClientError(Message);
}

std::string TAnswer::ReadLine() {
  CheckReadable("ReadLine");
  return EntryText(Lines[Cursor++]);
}

std::string TAnswer::ReadMultiLines() {
  // Reports its empty and exhausted answers under the name ReadStringList.
  CheckReadable("ReadStringList");
  std::string Joined;
  while (true) {
    // Cursor moves before the entry is checked, so a rejected line is already consumed.
    const std::string& Entry = Lines[Cursor++];
    if (Entry == kCsEndLine) break;
    if (!IsDataLine(Entry)) throw EKivClientError("Invalid line in ReadMultiLines: " + Entry);
    // Appends from index 1, dropping the data marker.
    Joined.append(Entry, 1);
    if (IsEOF()) break;
  }
  return DecodeMultiLines(Joined);
}

void TAnswer::ReadStringList(std::vector<std::string>& List, bool EmptyFirst) {
  CheckReadable("ReadStringList");
  // Cleared only here, after CheckReadable has passed.
  if (EmptyFirst) List.clear();
  while (true) {
    const std::string& Entry = Lines[Cursor++];
    if (Entry == kCsEndLine) break;
    List.push_back(EntryText(Entry));
    if (IsEOF()) break;
  }
}

void TAnswer::CopyToList(std::vector<std::string>& List) {
  List.clear();
  while (!IsEOF()) List.push_back(ReadLine());
}

}  // namespace KivTrans2
