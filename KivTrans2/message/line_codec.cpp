/*
 * Builds and reads the protocol's lines. Data lines go out through a TLineSink, or through a
 * one-line sink when a string is wanted. Code and priority lines are built in a single buffer.
 * Multi-line text becomes chunks with each CR LF swapped for a two-byte pair, and decoding
 * reverses the swap. Incoming lines are classified for the server and for the client, and
 * ApplyAnswerLine feeds the client's lines into a TAnswer until the "@end" of the request that was
 * sent.
 */
#include "KivTrans2/message/line_codec.h"

#include <charconv>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "KivTrans2/host/exceptions.h"
#include "KivTrans2/host/line_sink.h"
#include "KivTrans2/message/answer.h"
#include "KivTrans2/message/kiv_errors.h"

namespace KivTrans2 {

namespace {

bool StartsWith(const std::string& Line, const char* Prefix) {
  return std::string_view(Line).starts_with(Prefix);
}

// Prefix followed by Value in decimal, made in one piece: these lines go with
// every request and every answer.
template <size_t N>
std::string PrefixedNumber(const char (&Prefix)[N], int32_t Value) {
  // N counts the literal's terminating NUL, so the prefix fills N - 1 bytes and no NUL is copied.
  char Line[N - 1 + 11];  // the prefix, a sign and ten digits
  std::memcpy(Line, Prefix, N - 1);
  const auto [End, Error] = std::to_chars(Line + N - 1, Line + sizeof Line, Value);
  static_cast<void>(Error);  // the room fits every int32_t
  return std::string(Line, End);
}

// Keeps the line written to it.
class TOneLineSink : public TLineSink {
 public:
  // Only the latest line is kept; MakeDataLine and MakeClientTcpDataLine return whatever it holds
  // after their write.
  void WriteLine(const std::string& Line) override { Text = Line; }
  std::string Text;
};

}  // namespace

void WriteDataLine(TLineSink& Sink, const std::string& Text) {
  Sink.WriteMarkedLine(kDataMarker, Text);
}

void WriteClientTcpDataLine(TLineSink& Sink, const std::string& Text) {
  // A client over TCP sends empty text as kEmptyStringLine, never as a bare marker.
  if (Text.empty())
    Sink.WriteLine(kEmptyStringLine);
  else
    WriteDataLine(Sink, Text);
}

std::string MakeDataLine(const std::string& Text) {
  TOneLineSink Sink;
  WriteDataLine(Sink, Text);
  return Sink.Text;
}

std::string MakeClientTcpDataLine(const std::string& Text) {
  TOneLineSink Sink;
  WriteClientTcpDataLine(Sink, Text);
  return Sink.Text;
}

std::string MakeCodLine(int32_t Code) {
  return PrefixedNumber(kCodPrefix, Code);
}

std::string MakePriorLine(int32_t Priority) {
  return PrefixedNumber(kPriorPrefix, Priority);
}

bool ContainsLineBreak(const std::string& Text, bool UseTCP) {
  // A '\n' always counts; a '\r' counts only when UseTCP is false.
  if (Text.find('\n') != std::string::npos) return true;
  return !UseTCP && Text.find('\r') != std::string::npos;
}

std::string LineBreakMessage(const std::string& Operation) {
  return "Line break in text passed to " + Operation;
}

bool IsDataLine(const std::string& Line) {
  return !Line.empty() && Line[0] == kDataMarker;
}

std::string EntryText(const std::string& Entry) {
  // Only a data entry loses its first byte; an empty entry comes back empty.
  return IsDataLine(Entry) ? Entry.substr(1) : Entry;
}

std::vector<std::string> EncodeMultiLines(const std::string& Text, int32_t ChunkLength) {
  // The check keeps the division below away from zero and negative lengths.
  if (ChunkLength < 1)
    throw EKivClientError("Invalid chunk length in WriteMultiLines: " + IntToStr(ChunkLength));
  std::string Encoded;
  Encoded.reserve(Text.size());
  for (size_t I = 0; I < Text.size(); ++I) {
    // Only a CR directly followed by LF is replaced; a lone CR or LF passes through unchanged.
    if (Text[I] == '\r' && I + 1 < Text.size() && Text[I + 1] == '\n') {
      Encoded += "\x01\x02";
      ++I;
    } else {
      Encoded += Text[I];
    }
  }
  const size_t N = static_cast<size_t>(ChunkLength);
  // The + 1 always yields at least one chunk: 10 bytes with N = 4 give chunks of 4, 4 and 2; 8
  // bytes give 4, 4 and an empty one; empty text gives one empty chunk. substr at exactly the size
  // returns an empty string.
  const size_t Count = Encoded.size() / N + 1;
  std::vector<std::string> Chunks;
  Chunks.reserve(Count);
  for (size_t I = 0; I < Count; ++I) Chunks.push_back(Encoded.substr(I * N, N));
  return Chunks;
}

std::string DecodeMultiLines(const std::string& Joined) {
  std::string Decoded;
  Decoded.reserve(Joined.size());
  for (size_t I = 0; I < Joined.size(); ++I) {
    // A lone 0x01 stays as it is. The decoded text then passes through Trim.
    if (Joined[I] == '\x01' && I + 1 < Joined.size() && Joined[I + 1] == '\x02') {
      Decoded += "\r\n";
      ++I;
    } else {
      Decoded += Joined[I];
    }
  }
  return Trim(Decoded);
}

std::string MakeRequestName(const TRandomFn& Random, const std::string& Extension) {
  const int A = Random(10000);
  const int B = Random(10000);
  // B's digits come first, then A's, cut or zero-padded on the left to seven: B = 42, A = 7 give
  // "427", then "0000427"; B = 1234, A = 5678 give "12345678", then "1234567".
  std::string Digits = IntToStr(B) + IntToStr(A);
  if (Digits.size() >= 7)
    Digits.resize(7);
  else
    Digits.insert(0, 7 - Digits.size(), '0');
  const char Letter = static_cast<char>('A' + Random(26));
  std::string Name = Letter + Digits;
  // An extension that is blank after Trim gives the bare name with no dot.
  if (Trim(Extension).empty()) return Name;
  return Name + "." + Extension;
}

TServerLineKind ClassifyServerLine(const std::string& Line) {
  // The order of the tests decides which kind a line gets when it could fit several. The data
  // marker is tested first, and the "@cod" prefix only after the exact lines tested before it.
  if (Line.empty()) return TServerLineKind::Empty;
  if (Line[0] == kDataMarker) return TServerLineKind::Data;
  if (StartsWith(Line, kPriorPrefix)) return TServerLineKind::Prior;
  if (Line == kEndLine) return TServerLineKind::End;
  if (Line == kRequestLine) return TServerLineKind::Request;
  if (StartsWith(Line, "@cod")) return TServerLineKind::Cod;
  if (Line == kEmptyStringLine) return TServerLineKind::EmptyString;
  if (Line == kCsEndLine) return TServerLineKind::CsEnd;
  return TServerLineKind::Other;
}

TClientLineKind ClassifyClientLine(const std::string& Line) {
  if (IsDataLine(Line)) return TClientLineKind::Data;
  if (Line == kAnswerLine) return TClientLineKind::Answer;
  if (StartsWith(Line, "@cod")) return TClientLineKind::Cod;
  if (Line == kEndLine) return TClientLineKind::End;
  if (Line == kCsEndLine) return TClientLineKind::CsEnd;
  return TClientLineKind::Other;
}

bool ApplyAnswerLine(TAnswer& Answer, std::atomic<int32_t>& ReceivedCode, int32_t SentCode,
                     std::string Line) {
  switch (ClassifyClientLine(Line)) {
    case TClientLineKind::Data:
      Answer.Lines.push_back(std::move(Line));
      break;
    case TClientLineKind::Answer:
      // An answer line throws away the entries gathered so far, so the answer starts over.
      Answer.Lines.clear();
      break;
    case TClientLineKind::Cod: {
      auto Code = ParseCode(Line);
      // A malformed code line raises EConvertError out of ApplyAnswerLine.
      if (!Code) throw EConvertError("Invalid request code in answer: " + Line);
      ReceivedCode = *Code;
      break;
    }
    case TClientLineKind::End:
      // An "@end" of an earlier, abandoned request carries another code.
      return ReceivedCode.load() == SentCode;
    case TClientLineKind::CsEnd:
      Answer.Lines.push_back(kCsEndLine);
      break;
    // Lines of any other kind are dropped.
    case TClientLineKind::Other:
      break;
  }
  return false;
}

std::optional<int> ParsePriorityChar(const std::string& Line) {
  // Only the single byte at index 6 is read, so a second digit is ignored. A line shorter than
  // seven bytes gives no priority.
  if (Line.size() < 7) return std::nullopt;
  const char C = Line[6];
  if (C < '0' || C > '9') return std::nullopt;
  return C - '0';
}

std::optional<int32_t> ParseCode(const std::string& Line) {
  // The number is read from index 5 on; a line of five bytes or fewer has none. A StrToInt failure
  // also gives nullopt instead of raising.
  if (Line.size() <= 5) return std::nullopt;
  try {
    return StrToInt(Line.substr(5));
  } catch (const EConvertError&) {
    return std::nullopt;
  }
}

}  // namespace KivTrans2
