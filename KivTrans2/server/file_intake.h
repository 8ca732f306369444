// server/file_intake.h — the server directory's files: listing, the server's
// timings of marker and housekeeping, loading a request file. Internal API of
// the server. The files' names are message/exchange_files.h's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace KivTrans2 {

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
