// The tool's text helpers.
#include "text.h"

#include <charconv>
#include <cstdio>

#include "commands.h"

namespace KivTrans2::Tool {

std::vector<std::string> SplitAtLineFeeds(const std::string& Text) {
  std::vector<std::string> Lines;
  size_t Start = 0;
  while (Start < Text.size()) {
    size_t Lf = Text.find('\n', Start);
    if (Lf == std::string::npos) {
      Lines.push_back(Text.substr(Start));
      break;
    }
    size_t End = (Lf > Start && Text[Lf - 1] == '\r') ? Lf - 1 : Lf;
    Lines.push_back(Text.substr(Start, End - Start));
    Start = Lf + 1;
  }
  return Lines;
}

std::vector<std::string> SplitAtAnyLineBreak(const std::string& Text) {
  std::vector<std::string> Lines;
  size_t Start = 0;
  while (Start < Text.size()) {
    size_t Break = Text.find_first_of("\r\n", Start);
    if (Break == std::string::npos) {
      Lines.push_back(Text.substr(Start));
      break;
    }
    Lines.push_back(Text.substr(Start, Break - Start));
    Start = Break + 1;
    if (Text[Break] == '\r' && Start < Text.size() && Text[Start] == '\n') ++Start;
  }
  return Lines;
}

std::string Quoted(const std::string& Text) {
  std::string Result = "\"";
  for (unsigned char C : Text) {
    switch (C) {
      case '\\':
        Result += "\\\\";
        break;
      case '"':
        Result += "\\\"";
        break;
      case '\n':
        Result += "\\n";
        break;
      case '\r':
        Result += "\\r";
        break;
      case '\t':
        Result += "\\t";
        break;
      default:
        if (C < 0x20 || C == 0x7F) {
          char Hex[5];
          std::snprintf(Hex, sizeof Hex, "\\x%02X", C);
          Result += Hex;
        } else {
          Result += static_cast<char>(C);
        }
    }
  }
  return Result + "\"";
}

std::optional<int> ExitTrailerStatus(const std::string& Line) {
  const std::string Prefix = kExitTrailerPrefix;
  if (Line.size() <= Prefix.size() || Line.compare(0, Prefix.size(), Prefix) != 0 ||
      Line[Prefix.size()] == '-' || Line[Prefix.size()] == '+')
    return std::nullopt;
  int Status = 0;
  const char* End = Line.data() + Line.size();
  auto [Stop, Error] = std::from_chars(Line.data() + Prefix.size(), End, Status);
  if (Error != std::errc() || Stop != End) return std::nullopt;
  return Status;
}

}  // namespace KivTrans2::Tool
