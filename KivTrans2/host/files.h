// host/files.h — text files and the file system. Internal to the library.
//
// Exchange files are text, one line per line, with the build's line break
// (kLineBreak). Every reader accepts CR LF, LF or a lone CR.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "KivTrans2/host/kiv_export.h"
#include "KivTrans2/host/line_sink.h"
#include "KivTrans2/host/platform.h"

namespace KivTrans2 {

// The line break this build writes into text files: LF for the Linux build,
// CR LF for the win1/win2 behaviour.
extern const char* const kLineBreak;
extern const char kPathDelim;  // '/'

// Dir with the directory separator appended when it is not empty and does not
// end in one; an empty Dir stays empty (file names are then used bare).
std::string WithTrailingDelimiter(const std::string& Dir);

// Splits text into lines at CR LF, LF or a lone CR; a last line without a break
// counts, a break at the very end adds no empty line.
std::vector<std::string> SplitTextLines(const std::string& Text);

// Loads a whole text file as lines (SplitTextLines). Raises EInOutError when
// the file cannot be opened or read, or is not a regular file (a directory, a
// FIFO: never waited on).
std::vector<std::string> LoadTextLines(const std::string& FileName);

// A text file open for writing; as a line sink, the answer or request file
// that the exchange's lines go to. Raises EInOutError on every failure.
class TTextFileWriter : public TLineSink {
 public:
  // Creates the file or truncates an existing one. With Exclusive, fails when
  // the file already exists.
  explicit TTextFileWriter(const std::string& FileName, bool Exclusive = false);
  ~TTextFileWriter() override;  // closes quietly when still open
  TTextFileWriter(const TTextFileWriter&) = delete;
  TTextFileWriter& operator=(const TTextFileWriter&) = delete;

  void WriteLn(const std::string& Line);  // the line and kLineBreak
  void Close();                           // flushes; raises when the data could not be written
  bool IsOpen() const;
  const std::string& FileName() const { return FFileName; }

  // The line sink: WriteLine is WriteLn; Flush writes what is buffered.
  void WriteLine(const std::string& Line) override { WriteLn(Line); }
  void Flush() override;

 private:
  std::string FFileName;
  Platform::TFile FFile = Platform::kNoFile;
  std::string FBuffer;
};

// Names (without path) of the entries of Dir matching Mask ('*' and '?'
// wildcards, case-sensitive unless IgnoreCase), every kind of entry, in the
// order the directory yields them. Dir is used as given ("" is the current
// directory). Missing directory: empty list.
std::vector<std::string> FindFiles(const std::string& Dir, const std::string& Mask,
                                   bool IgnoreCase = false);
bool MatchesMask(const std::string& Name, const std::string& Mask, bool IgnoreCase = false);

bool FileExists(const std::string& FileName);  // a regular file (or other non-directory)
bool DirectoryExists(const std::string& Path);
bool DeleteFile(const std::string& FileName);
bool RenameFile(const std::string& OldName, const std::string& NewName);
// Renames only when NewName does not exist; false otherwise (PublishFile in
// host/share_fs.h tells how, on every file system).
bool RenameFileNoReplace(const std::string& OldName, const std::string& NewName);
int64_t FileSize(const std::string& FileName);  // -1 when missing

}  // namespace KivTrans2
