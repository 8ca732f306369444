// Shared-directory helpers on a local directory (tests/share runs them on a
// real network file system).
#include "KivTrans2/host/share_fs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "KivTrans2/host/files.h"
#include "support/temp_dir.h"

namespace KivTrans2 {
namespace {

using Testing::TTempDir;

TEST(ShareFsTest, TellsLocalFileSystemsFromOthers) {
  TTempDir Dir;
  EXPECT_TRUE(IsLocalFileSystem(Dir.Path()));
#if !defined(_WIN32)  // Linux's own file systems (under Wine both are on the fixed drive Z:)
  EXPECT_TRUE(IsLocalFileSystem("/dev/shm"));
  // /proc is not reported local; a missing path, below, is also false rather than an error.
  EXPECT_FALSE(IsLocalFileSystem("/proc"));  // not known to be local
#endif
  EXPECT_FALSE(IsLocalFileSystem(Dir.File("missing")));
}

TEST(ShareFsTest, TheDirectoryProbeLeavesNothingBehind) {
  TTempDir Dir;
  // The probe accepts the directory with or without a trailing '/', and the empty listing after it
  // shows it left no file behind.
  EXPECT_TRUE(RefreshDirectory(Dir.Path()));
  EXPECT_TRUE(RefreshDirectory(Dir.Path() + "/"));
  EXPECT_TRUE(FindFiles(Dir.Path(), "*").empty());
  EXPECT_FALSE(RefreshDirectory(Dir.File("missing")));
}

TEST(ShareFsTest, PublishingNeverReplacesAnotherFile) {
  TTempDir Dir;
  Dir.Write("a.RE1", "mine");
  Dir.Write("b.REQ", "theirs");
  // An existing target is left as it is and reported as TargetExists; a missing target directory
  // gives Failed and keeps the source.
  EXPECT_EQ(PublishFile(Dir.File("a.RE1"), Dir.File("b.REQ")), TPublishResult::TargetExists);
  EXPECT_EQ(Dir.Read("b.REQ"), "theirs");
  EXPECT_EQ(PublishFile(Dir.File("a.RE1"), Dir.File("missing/c.REQ")), TPublishResult::Failed);
  EXPECT_EQ(Dir.Read("a.RE1"), "mine");
  // On success the source moves to the target name, so a.RE1 no longer exists.
  EXPECT_EQ(PublishFile(Dir.File("a.RE1"), Dir.File("c.REQ")), TPublishResult::Published);
  EXPECT_EQ(Dir.Read("c.REQ"), "mine");
  EXPECT_FALSE(FileExists(Dir.File("a.RE1")));
}

TEST(ShareFsTest, TouchingSetsTheTimeCreatesButNeverTruncates) {
  TTempDir Dir;
  const std::string Marker = Dir.File("KivServer.net");
  // No file yet: FreshModificationTime gives an empty result.
  EXPECT_FALSE(FreshModificationTime(Marker));
  ASSERT_TRUE(TouchFile(Marker));  // created, empty
  EXPECT_EQ(FileSize(Marker), 0);
  const auto First = FreshModificationTime(Marker);
  ASSERT_TRUE(First);
  Dir.Write("KivServer.net", "x");
  // Backdating by an hour makes the touch's new time strictly later even where file times are
  // coarse.
  std::filesystem::last_write_time(
      Marker, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  const auto Old = FreshModificationTime(Marker);
  ASSERT_TRUE(TouchFile(Marker));
  EXPECT_GT(*FreshModificationTime(Marker), *Old);
  // Touching keeps the content written before.
  EXPECT_EQ(Dir.Read("KivServer.net"), "x");
  EXPECT_FALSE(TouchFile(Dir.File("missing/x")));
  // RegularFileState gives nothing for a directory; for the marker its time matches
  // FreshModificationTime.
  EXPECT_FALSE(RegularFileState(Dir.Path()));  // a directory
  auto State = RegularFileState(Marker);
  ASSERT_TRUE(State);
  EXPECT_EQ(State->Size, 1);
  EXPECT_EQ(State->ModTime, *FreshModificationTime(Marker));
}

}  // namespace
}  // namespace KivTrans2
