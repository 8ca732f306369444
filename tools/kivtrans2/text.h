// tools/kivtrans2/text.h — the tool's text helpers: cutting a byte stream into
// lines and quoting bytes for a one-line log entry.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace KivTrans2::Tool {

// Cuts Text at every LF, dropping one CR right before it; a last line without
// a break counts, a break at the very end adds no empty line.
std::vector<std::string> SplitAtLineFeeds(const std::string& Text);
// Splits Text into lines at CR LF, LF or a lone CR, as an exchange file's
// reader does; a break at the very end adds no empty line.
std::vector<std::string> SplitAtAnyLineBreak(const std::string& Text);

// Text between double quotes, with \\, \", \n, \r, \t and \xNN for the other
// control bytes, so that any data fits on one log line.
std::string Quoted(const std::string& Text);

// N when Line is the text of an exit trailer's data line, "@exit N" (N a
// decimal number from 0); nullopt otherwise. See kExitTrailerPrefix.
std::optional<int> ExitTrailerStatus(const std::string& Line);

}  // namespace KivTrans2::Tool
