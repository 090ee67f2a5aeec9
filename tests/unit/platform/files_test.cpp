/*
 * Exercises the platform layer's path, environment and file functions against the real system. The
 * file tests each work in a fresh temporary directory and check three things: the result, the
 * exact error text, and what is left on disk afterwards. Much of it pins down the atomic write,
 * which prepares a temporary file beside the target and renames it into place, so a failure must
 * leave neither a changed target nor a stray file. The environment test alters the whole process
 * and therefore puts the old value back.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/files.hpp"
#include "platform/platform.hpp"

namespace {

namespace fs = std::filesystem;

// Gives each test its own directory in dir_ and deletes it with all its content afterwards, so
// tests can reuse names such as client.json without meeting each other's files.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the six X characters in place with the name it
    // picked.
    char tmpl[] = "/tmp/ferrovel-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // A test may have taken away the owner's write permission on the directory, and without it the
    // entries could not be deleted. Both calls report into ec, so a failed cleanup does not throw.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  std::string dir_;
};

TEST(PlatformPaths, JoinCleansLikeGo) {
  // The joined path is cleaned as a whole: in "/home//u/./x/.." the double slash and the dot
  // vanish and "x/.." cancels out. An empty directory yields just the name, not a path at the
  // root.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"/home/u", ".ferrovel", "/home/u/.ferrovel"},
      {"/home/u/", ".ferrovel", "/home/u/.ferrovel"},
      {"/home//u/./x/..", ".ferrovel", "/home/u/.ferrovel"},
      {"/", ".ferrovel", "/.ferrovel"},
      {"rel", "client.json", "rel/client.json"},
      {"", "client.json", "client.json"},
      {"../a", "b", "../a/b"},
      {"/..", "b", "/b"},
      {".ferrovel", "client.json", ".ferrovel/client.json"},
  };
  for (const auto& [dir, name, want] : cases) EXPECT_EQ(platform::join_path(dir, name), want) << dir << " + " << name;
  EXPECT_EQ(platform::list_separator(), ':');
  EXPECT_EQ(platform::path_separator(), '/');
}

TEST(PlatformEnv, HomeDirNeedsANonEmptyHome) {
  // HOME belongs to the whole process, so its value is kept here and restored at the end,
  // including the case that it was not set.
  const auto saved = platform::get_env("HOME");
  platform::set_env("HOME", std::string());
  EXPECT_FALSE(platform::home_dir().has_value());
  // nullopt removes the variable, unlike the empty string above, which leaves it set but empty.
  // Neither counts as a home directory.
  platform::set_env("HOME", std::nullopt);
  EXPECT_FALSE(platform::get_env("HOME").has_value());
  EXPECT_FALSE(platform::home_dir().has_value());
  platform::set_env("HOME", std::string("/somewhere"));
  EXPECT_EQ(platform::home_dir(), std::optional<std::string>("/somewhere"));
  platform::set_env("HOME", saved);
  EXPECT_EQ(platform::get_env("HOME"), saved);
}

TEST(PlatformEnv, ProcessFacts) {
  EXPECT_EQ(platform::process_id(), static_cast<long>(::getpid()));
  const auto exe = platform::executable_path();
  ASSERT_TRUE(exe.has_value());
  // Compares the files themselves rather than the spelling of their paths, so a path through a
  // link would pass too.
  EXPECT_TRUE(fs::equivalent(*exe, "/proc/self/exe"));
  EXPECT_FALSE(platform::host_name().empty());
}

TEST_F(TempDir, MakeDirsCreatesParentsWithMode) {
  const std::string deep = dir_ + "/a/b/c";
  ASSERT_TRUE(platform::make_dirs(deep, 0700));
  EXPECT_TRUE(fs::is_directory(deep));
  // The mode has to reach the parents created on the way, not just the last directory.
  EXPECT_EQ(platform::file_mode(dir_ + "/a").value(), 0700u);
  EXPECT_EQ(platform::file_mode(deep).value(), 0700u);
  EXPECT_TRUE(platform::make_dirs(deep, 0700));  // existing: fine

  ASSERT_TRUE(platform::write_file_atomic(dir_ + "/file", "x", 0600));
  auto r = platform::make_dirs(dir_ + "/file", 0700);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "mkdir " + dir_ + "/file: not a directory");
  r = platform::make_dirs(dir_ + "/file/sub", 0700);
  ASSERT_FALSE(r.has_value());
  // The error names the component that stands in the way, not the deeper path that was asked for.
  EXPECT_EQ(r.error(), "mkdir " + dir_ + "/file: not a directory");
}

TEST_F(TempDir, AtomicWriteReplacesAndSetsMode) {
  const std::string path = dir_ + "/client.json";
  ASSERT_TRUE(platform::write_file_atomic(path, "first", 0600));
  EXPECT_EQ(platform::read_file(path).value(), "first");
  EXPECT_EQ(platform::file_mode(path).value(), 0600u);

  // An old file with looser permissions ends up owner-only as well.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(platform::write_file_atomic(path, "second, longer", 0600));
  EXPECT_EQ(platform::read_file(path).value(), "second, longer");
  // The mode comes from the argument and not from the file being replaced, so 0644 does not carry
  // over.
  EXPECT_EQ(platform::file_mode(path).value(), 0600u);
  ASSERT_TRUE(platform::write_file_atomic(path, "", 0600));
  EXPECT_EQ(platform::read_file(path).value(), "");

  // Only the file itself is left in the directory.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(TempDir, FailedWriteKeepsTheOldFile) {
  // Root can write to the directory whatever its mode, so the failure this test needs would not
  // happen.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  const std::string path = dir_ + "/client.json";
  ASSERT_TRUE(platform::write_file_atomic(path, "old", 0600));
  // The directory stays readable and searchable but accepts no new entries. The temporary file
  // cannot be created, though client.json itself is still writable.
  ASSERT_EQ(::chmod(dir_.c_str(), 0500), 0);
  auto r = platform::write_file_atomic(path, "new", 0600);
  ASSERT_FALSE(r.has_value());
  // The failing path is the temporary file's, a hidden name built from the target's. The part
  // after the last dot is not fixed, so only the start and the end of the message are compared.
  EXPECT_TRUE(r.error().starts_with("open " + dir_ + "/.client.json.")) << r.error();
  EXPECT_TRUE(r.error().ends_with(": permission denied")) << r.error();
  EXPECT_EQ(platform::read_file(path).value(), "old");
}

TEST_F(TempDir, FailedRenameLeavesNoTemporaryFile) {
  // The target is a directory: the rename fails and no temporary file stays.
  const std::string sub = dir_ + "/sub";
  ASSERT_TRUE(platform::make_dirs(sub + "/inner", 0700));
  auto r = platform::write_file_atomic(sub, "x", 0600);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("rename ")) << r.error();
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
  // Only "sub" itself may remain.
  EXPECT_EQ(entries, 1);
}

TEST_F(TempDir, RemoveAndRenameFiles) {
  const std::string a = dir_ + "/a", b = dir_ + "/b", full = dir_ + "/full";
  ASSERT_TRUE(platform::write_file_atomic(a, "A", 0600));
  ASSERT_TRUE(platform::write_file_atomic(b, "B", 0600));
  // The new name's file is replaced.
  ASSERT_TRUE(platform::rename_file(a, b)) << "rename";
  EXPECT_EQ(platform::read_file(b).value_or(""), "A");
  EXPECT_FALSE(fs::exists(a));
  // The first rename used up the source, so repeating it fails, and the message gives both names.
  auto r = platform::rename_file(a, b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "rename " + a + " " + b + ": no such file or directory");

  ASSERT_TRUE(platform::remove_file(b));
  EXPECT_FALSE(fs::exists(b));
  EXPECT_TRUE(platform::remove_file(b)) << "a missing file is no error";
  // A name that cannot be removed (here a directory with content; on
  // Windows also a running program's image) can still be renamed.
  ASSERT_TRUE(platform::make_dirs(full + "/inner", 0700));
  r = platform::remove_file(full);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "remove " + full + ": directory not empty");
  // The name a is free again since the first rename, so the directory can take it.
  ASSERT_TRUE(platform::rename_file(full, a));
  EXPECT_TRUE(fs::exists(a + "/inner"));
  ASSERT_TRUE(platform::remove_file(a + "/inner")) << "an empty directory goes like a file";
}

// The message starts with the step that failed: "open" for a missing file, "read" for a directory.
TEST_F(TempDir, ReadErrors) {
  auto r = platform::read_file(dir_ + "/missing");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "open " + dir_ + "/missing: no such file or directory");
  r = platform::read_file(dir_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "read " + dir_ + ": is a directory");
}

// A configuration kept elsewhere behind a symbolic link stays there: the
// link's target gets the new content (atomically, next to the target) and
// the link stays a link.
TEST_F(TempDir, AtomicWriteGoesThroughSymbolicLinks) {
  ASSERT_TRUE(platform::make_dirs(dir_ + "/real", 0700));
  ASSERT_TRUE(platform::make_dirs(dir_ + "/home", 0700));
  const std::string target = dir_ + "/real/client.json";
  const std::string link = dir_ + "/home/client.json";
  ASSERT_TRUE(platform::write_file_atomic(target, "old token", 0600));
  // The link text is resolved from the directory holding the link, here home, and not from the
  // process's working directory.
  ASSERT_EQ(::symlink("../real/client.json", link.c_str()), 0);  // relative, as users make them
  ASSERT_EQ(::symlink(link.c_str(), (dir_ + "/home/second.json").c_str()), 0);  // a chain

  // The write has to follow second.json to client.json in home and from there to the file in real.
  // Renaming over either link would replace it with a plain file and leave the target with the old
  // token.
  ASSERT_TRUE(platform::write_file_atomic(dir_ + "/home/second.json", "new token", 0600));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_symlink(dir_ + "/home/second.json"));
  EXPECT_EQ(platform::read_file(target).value(), "new token");
  EXPECT_EQ(platform::read_file(link).value(), "new token");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_ + "/real")) ++entries;
  EXPECT_EQ(entries, 1) << "no temporary file is left beside the target";

  // A link whose target does not exist yet creates it.
  ASSERT_EQ(::symlink("fresh.json", (dir_ + "/home/dangling.json").c_str()), 0);
  ASSERT_TRUE(platform::write_file_atomic(dir_ + "/home/dangling.json", "made", 0600));
  // The relative target again counts from the link's directory, so the new file appears in home.
  EXPECT_EQ(platform::read_file(dir_ + "/home/fresh.json").value(), "made");

  // A loop of links is an error, not a hang.
  ASSERT_EQ(::symlink("loop-b", (dir_ + "/loop-a").c_str()), 0);
  ASSERT_EQ(::symlink("loop-a", (dir_ + "/loop-b").c_str()), 0);
  auto r = platform::write_file_atomic(dir_ + "/loop-a", "x", 0600);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "open " + dir_ + "/loop-a: too many levels of symbolic links");
}

// Something other than a file in the configuration's place is refused at
// once, for reading and writing: a FIFO would otherwise block for ever.
TEST_F(TempDir, NonRegularFilesAreRefused) {
  const std::string fifo = dir_ + "/client.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = platform::read_file(fifo);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "read " + fifo + ": not a regular file");
  auto w = platform::write_file_atomic(fifo, "x", 0600);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error(), "open " + fifo + ": not a regular file");
  // The refusal must come before any rename, which would have put a regular file in the FIFO's
  // place.
  EXPECT_TRUE(fs::is_fifo(fifo));
  r = platform::read_file("/dev/null");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "read /dev/null: not a regular file");
}

}  // namespace
