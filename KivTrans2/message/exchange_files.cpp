/*
 * Builds the exchange's file names by appending a dot and an extension to a base, and the marker
 * path by appending its name to a directory. It also builds search masks and takes found names
 * apart again.
 */
#include "KivTrans2/message/exchange_files.h"

namespace KivTrans2 {

namespace {
std::string WithExtension(const std::string& Base, const char* Extension) {
  return Base + "." + Extension;
}
}  // namespace

std::string RequestWorkingFile(const std::string& Base) {
  return WithExtension(Base, kRequestWorkingExtension);
}
std::string RequestFile(const std::string& Base) {
  return WithExtension(Base, kRequestExtension);
}
std::string AnswerWorkingFile(const std::string& Base) {
  return WithExtension(Base, kAnswerWorkingExtension);
}
std::string AnswerFile(const std::string& Base) {
  return WithExtension(Base, kAnswerExtension);
}
std::string MarkerFileIn(const std::string& Dir) {
  // No separator is inserted: "C:\srv" would give "C:\srvKivServer.net".
  return Dir + kMarkerFileName;
}

std::string ExtensionMask(std::string_view Extension) {
  return "*." + std::string(Extension);
}
std::string RequestFileMask() {
  return ExtensionMask(kRequestExtension);
}

std::string RequestNameOf(std::string_view FileName) {
  // With no dot, find gives npos and substr keeps the whole name; "A1234567.REQ.bak" gives
  // "A1234567".
  return std::string(FileName.substr(0, FileName.find('.')));
}

std::string ExtensionOf(std::string_view FileName) {
  const size_t Dot = FileName.rfind('.');
  if (Dot == std::string_view::npos) return "";
  // The dot is kept: "x.y.ANS" gives ".ANS".
  return std::string(FileName.substr(Dot));
}

}  // namespace KivTrans2
