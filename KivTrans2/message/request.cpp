#include "KivTrans2/message/request.h"

#include <cstddef>

#include "KivTrans2/host/files.h"
#include "KivTrans2/message/kiv_errors.h"
#include "KivTrans2/message/line_codec.h"

namespace KivTrans2 {

TRequest::TRequest(TRequestOwner* AServer) : Server(AServer) {}
TRequest::~TRequest() = default;

// A Cursor outside 0..Count (the field is public) counts as the end, so no read
// ever indexes outside the entries.
bool TRequest::IsEOF() const {
  return Cursor < 0 || static_cast<size_t>(Cursor) >= Lines.size();
}

std::string TRequest::ReadLine() {
  if (IsEOF()) throw EKivServerError("ReadLine error. Request has reached the end");
  return EntryText(Lines[Cursor++]);
}

void TRequest::ReadStringList(std::vector<std::string>& List, bool EmptyFirst) {
  if (EmptyFirst) List.clear();
  if (IsEOF()) throw EKivServerError("ReadStringList error. Request has reached the end");
  while (true) {
    const std::string& Entry = Lines[Cursor++];
    if (Entry == kCsEndLine) break;
    // The first byte goes whatever it is: the marker of a data entry, or the
    // first character of a client's own control line in a request file.
    List.push_back(Entry.empty() ? std::string() : Entry.substr(1));
    if (IsEOF()) break;
  }
}

bool TRequest::UseTCP() const {
  if (!Server) throw EKivServerError("Answer write error. Request has no server");
  return Server->GetUseTCP();
}

void TRequest::CheckText(const std::string& Text, const char* Operation) const {
  if (ContainsLineBreak(Text, UseTCP())) throw EKivServerError(LineBreakMessage(Operation));
}

TLineSink& TRequest::AnswerSink() const {
  if (UseTCP()) {
    if (!Peer) throw EKivServerError("Answer write error. Request has no connection");
    return *Peer;
  }
  if (!AnswerFile || !AnswerFile->IsOpen())
    throw EKivServerError("Answer write error. Answer file is not open");
  return *AnswerFile;
}

void TRequest::Send(const std::string& Line) {
  AnswerSink().WriteLine(Line);
}

void TRequest::WriteLine(const std::string& Text) {
  CheckText(Text, "WriteLine");
  WriteDataLine(AnswerSink(), Text);
}

void TRequest::WriteControlLine(const std::string& Line) {
  CheckText(Line, "WriteControlLine");
  Send(Line);
}

void TRequest::WriteStringList(const std::vector<std::string>& List) {
  // Every item is checked before the first goes out, so a bad item never leaves
  // half a block behind.
  for (const std::string& Item : List) CheckText(Item, "WriteStringList");
  TLineSink& Sink = AnswerSink();
  for (const std::string& Item : List) WriteDataLine(Sink, Item);
  Send(kCsEndLine);
}

}  // namespace KivTrans2
