// server/file_intake.h — the server directory's files: listing, the exchange
// extensions, loading a request file. Internal API of the server.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace KivTrans2 {

// The extensions of the exchange files, in the order Clean removes them.
inline constexpr const char* kExchangeExtensions[] = {"ANS", "AN1", "AN2", "RE1",
                                                      "REQ", "NET", "LOG"};
// The extension of a complete answer file, the one a client looks for.
inline constexpr char kAnswerExtension[] = "ANS";

// An active server sets its marker file's modification time this often, so
// that clients and a starting server can tell it from a dead server's marker.
inline constexpr int kMarkerRefreshMs = 2000;
// A marker whose modification time has not changed for this long (and for two
// answer windows) is a dead server's: the refresh period, plus a second of
// timestamp granularity on some shares, plus a network client's attribute
// cache.
inline constexpr int kMarkerStaleMinMs = 5000;
// A starting server watches an existing marker this long for a refresh (a
// refresh may come late while the server's file timer waits for a change).
inline constexpr int kMarkerWatchMs = 3500;
// The answer window of the clients (their AnswerTimeout by default).
inline constexpr int kClientAnswerWindowMs = 8000;
// A running server removes answer files and working files that have stayed
// this long (nobody collects them: their client gave up or died), looking
// about once a minute.
inline constexpr int kStaleFileAgeMs = 10 * kClientAnswerWindowMs;
inline constexpr int kHousekeepingPeriodMs = 60000;
// Where the directory is not local, the server lists it at most this often,
// whatever its Interval.
inline constexpr uint32_t kShareListingSpacingMs = 5;

// Names (without path) of the entries of Dir matching Mask (without regard to
// case, as the Windows builds' file search), every kind of entry.
// Dir is trimmed of blanks for the search only and given a trailing separator
// when it lacks one; a missing directory gives an empty list.
std::vector<std::string> ListFiles(const std::string& Mask, const std::string& Dir);

// The lines of a request file, in up to four attempts with a short pause
// between them; nullopt when it could not be read (it is then left where it is
// and tried again later).
std::optional<std::vector<std::string>> LoadRequestFile(const std::string& FileName);

}  // namespace KivTrans2
