// message/exchange_files.h — the files of the shared-directory exchange: the
// extensions of a request's files, the marker that shows a server, and the
// rules that build and take apart their names. Internal to the library.
//
// One exchange uses four files in the server directory, all named by one
// request name (a letter and seven digits):
//   name.RE1  the client writes the request under it ...
//   name.REQ  ... and renames it to this when complete; the server takes it
//   name.AN1  the server writes the answer under it ...
//   name.ANS  ... and renames it to this when complete; the client takes it
// A "base" below is the server directory (with its trailing separator)
// followed by a request name.
//
// Every function here is pure and may be called on any thread.
#pragma once

#include <string>
#include <string_view>

namespace KivTrans2 {

// The extensions, without their dot.
inline constexpr char kRequestWorkingExtension[] = "RE1";
inline constexpr char kRequestExtension[] = "REQ";
inline constexpr char kAnswerWorkingExtension[] = "AN1";
inline constexpr char kAnswerExtension[] = "ANS";

// Present (empty) in the server directory while a server in FS mode serves it.
inline constexpr char kMarkerFileName[] = "KivServer.net";
// An active server sets its marker file's modification time this often, so
// that clients and a starting server can tell it from a dead server's marker.
inline constexpr int kMarkerRefreshMs = 2000;
// A marker whose modification time has not changed for this long (and for two
// answer windows) is a dead server's: the refresh period, plus a second of
// timestamp granularity on some shares, plus a network client's attribute
// cache.
inline constexpr int kMarkerStaleMinMs = 5000;

// The extensions a server's Clean removes, in this order: the exchange files,
// and AN2, NET and LOG files (where the file search ignores case, "*.NET" also
// matches the marker).
inline constexpr const char* kCleanedExtensions[] = {kAnswerExtension,
                                                     kAnswerWorkingExtension,
                                                     "AN2",
                                                     kRequestWorkingExtension,
                                                     kRequestExtension,
                                                     "NET",
                                                     "LOG"};
// The files that a running server removes when nobody collects them: answers,
// answers being written, requests being written.
inline constexpr const char* kStaleCandidateExtensions[] = {
    kAnswerExtension, kAnswerWorkingExtension, kRequestWorkingExtension};

// Base + "." + the extension.
std::string RequestWorkingFile(const std::string& Base);
std::string RequestFile(const std::string& Base);
std::string AnswerWorkingFile(const std::string& Base);
std::string AnswerFile(const std::string& Base);
// Dir (with its trailing separator) + the marker's name.
std::string MarkerFileIn(const std::string& Dir);

// The file-search mask "*." + Extension.
std::string ExtensionMask(std::string_view Extension);
// The mask of the request files the server picks up ("*.REQ").
std::string RequestFileMask();

// The request name of a file name (without path): the name up to, not
// including, its first "."; the whole name when it has none. A request file
// found as "A1234567.REQ" gives "A1234567", whose answer is "A1234567.ANS".
std::string RequestNameOf(std::string_view FileName);
// The extension of a file name as it is spelled there, with its dot: from the
// last "." on; empty when the name has no ".".
std::string ExtensionOf(std::string_view FileName);

}  // namespace KivTrans2
