// Text files and the file system over the platform's calls. The system's
// errors become EInOutError here, once.
#include "KivTrans2/host/files.h"

#include "KivTrans2/host/exceptions.h"
#include "KivTrans2/host/platform.h"
#include "KivTrans2/host/share_fs.h"

namespace KivTrans2 {

#if defined(KIVTRANS2_VARIANT_win1) || defined(KIVTRANS2_VARIANT_win2)
// Chosen when the library is built: CR LF for the win1 and win2 variants, LF otherwise. WriteLn
// appends it after every line, and SplitTextLines reads either form back.
const char* const kLineBreak = "\r\n";
#else
const char* const kLineBreak = "\n";
#endif
const char kPathDelim = '/';

namespace {

// Builds the message as What, the quoted file name and the system's text for Error, for example
// "Cannot open file 'a.txt': " followed by that text.
[[noreturn]] void RaiseIO(const std::string& What, const std::string& FileName,
                          Platform::TError Error) {
  throw EInOutError(What + " '" + FileName + "': " + Platform::ErrorText(Error));
}

}  // namespace

std::string WithTrailingDelimiter(const std::string& Dir) {
  // An empty Dir stays empty so that a file name joined to it stays relative. For example, "in"
  // gives "in/", and "in/" is returned unchanged.
  if (Dir.empty() || Dir.back() == kPathDelim) return Dir;
  return Dir + kPathDelim;
}

std::vector<std::string> SplitTextLines(const std::string& Text) {
  std::vector<std::string> Lines;
  size_t Start = 0, I = 0;
  const size_t N = Text.size();
  while (I < N) {
    char C = Text[I];
    if (C == '\r' || C == '\n') {
      Lines.push_back(Text.substr(Start, I - Start));
      // A CR directly followed by LF is one break; the I + 1 < N test keeps a CR at the very end
      // from reading past the text. For example, "a\r\nb\rc\n" gives "a", "b", "c".
      I += (C == '\r' && I + 1 < N && Text[I + 1] == '\n') ? 2 : 1;
      Start = I;
    } else {
      ++I;
    }
  }
  // Only text after the last break makes a final line, so "a\n" gives just "a" and "" gives an
  // empty list.
  if (Start < N) Lines.push_back(Text.substr(Start));
  return Lines;
}

std::vector<std::string> LoadTextLines(const std::string& FileName) {
  Platform::TError Error = 0;
  Platform::TFile File = Platform::FileOpenRead(FileName, Error);
  if (File == Platform::kNoFile) RaiseIO("Cannot open file", FileName, Error);
  bool Regular = false;
  if (!Platform::FileIsRegular(File, Regular, Error)) {
    Platform::FileClose(File);
    RaiseIO("Cannot read file", FileName, Error);
  }
  // Checked on the open handle before any read, so a directory or FIFO is refused instead of read.
  if (!Regular) {
    Platform::FileClose(File);
    throw EInOutError("Cannot read file '" + FileName + "': not a regular file");
  }
  std::string Text;
  char Buffer[8192];
  for (;;) {
    std::ptrdiff_t Got = Platform::FileRead(File, Buffer, sizeof Buffer, Error);
    // Every failure path closes the handle before raising, so no handle is left open when
    // EInOutError leaves.
    if (Got < 0) {
      Platform::FileClose(File);
      RaiseIO("Cannot read file", FileName, Error);
    }
    if (Got == 0) break;
    Text.append(Buffer, static_cast<size_t>(Got));
  }
  Platform::FileClose(File);
  return SplitTextLines(Text);
}

TTextFileWriter::TTextFileWriter(const std::string& FileName, bool Exclusive)
    : FFileName(FileName) {
  Platform::TError Error = 0;
  FFile = Platform::FileCreate(FileName, Exclusive, Error);
  if (FFile == Platform::kNoFile) RaiseIO("Cannot create file", FileName, Error);
}

// A destructor must not throw, so a failed Flush here is swallowed and its data is lost; only
// Close reports write errors.
TTextFileWriter::~TTextFileWriter() {
  if (FFile != Platform::kNoFile) {
    try {
      Flush();
    } catch (...) {
    }
    Platform::FileClose(FFile);
  }
}

bool TTextFileWriter::IsOpen() const {
  return FFile != Platform::kNoFile;
}

void TTextFileWriter::WriteLn(const std::string& Line) {
  if (!IsOpen()) throw EInOutError("File not open '" + FFileName + "'");
  FBuffer += Line;
  FBuffer += kLineBreak;
  // Once 64 KiB is buffered it is written out, so a long file is written in chunks; shorter output
  // waits for Flush or Close.
  if (FBuffer.size() >= 64 * 1024) Flush();
}

void TTextFileWriter::Flush() {
  size_t Done = 0;
  // FileWrite may take only part of the buffer, so the loop advances Done by what each call wrote
  // until all of it is out.
  while (Done < FBuffer.size()) {
    Platform::TError Error = 0;
    std::ptrdiff_t N =
        Platform::FileWrite(FFile, FBuffer.data() + Done, FBuffer.size() - Done, Error);
    if (N < 0) {
      // Cleared before raising so that a later Flush, from Close or the destructor, does not retry
      // the same bytes.
      FBuffer.clear();
      RaiseIO("Cannot write file", FFileName, Error);
    }
    Done += static_cast<size_t>(N);
  }
  FBuffer.clear();
}

void TTextFileWriter::Close() {
  if (!IsOpen()) return;
  // FFile is marked closed on both paths before the handle is closed, so the destructor neither
  // flushes nor closes it a second time. A flush error still closes the handle and is rethrown.
  Platform::TFile File = FFile;
  try {
    Flush();
  } catch (...) {
    FFile = Platform::kNoFile;
    Platform::FileClose(File);
    throw;
  }
  FFile = Platform::kNoFile;
  if (Platform::TError Error = Platform::FileClose(File))
    RaiseIO("Cannot close file", FFileName, Error);
}

bool MatchesMask(const std::string& Name, const std::string& Mask, bool IgnoreCase) {
  return Platform::MatchesMask(Name, Mask, IgnoreCase);
}

std::vector<std::string> FindFiles(const std::string& Dir, const std::string& Mask,
                                   bool IgnoreCase) {
  std::vector<std::string> Names;
  // An empty Dir lists "."; matching names are moved out of the returned list rather than copied.
  for (std::string& Name : Platform::ListDirectory(Dir.empty() ? "." : Dir))
    if (MatchesMask(Name, Mask, IgnoreCase)) Names.push_back(std::move(Name));
  return Names;
}

bool FileExists(const std::string& FileName) {
  Platform::TPathInfo Info;
  // True for any entry that is not a directory; a path that cannot be examined counts as missing.
  return Platform::PathInfo(FileName, Info) && !Info.Directory;
}

bool DirectoryExists(const std::string& Path) {
  Platform::TPathInfo Info;
  return Platform::PathInfo(Path, Info) && Info.Directory;
}

bool DeleteFile(const std::string& FileName) {
  return Platform::RemoveFile(FileName);
}

bool RenameFile(const std::string& OldName, const std::string& NewName) {
  return Platform::RenamePath(OldName, NewName);
}

bool RenameFileNoReplace(const std::string& OldName, const std::string& NewName) {
  // Any result of PublishFile other than Published gives false.
  return PublishFile(OldName, NewName) == TPublishResult::Published;
}

int64_t FileSize(const std::string& FileName) {
  Platform::TPathInfo Info;
  if (!Platform::PathInfo(FileName, Info)) return -1;
  return Info.Size;
}

}  // namespace KivTrans2
