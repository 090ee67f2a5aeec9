#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/files.hpp"
#include "platform/platform.hpp"

namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ferrovel-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  std::string dir_;
};

TEST(PlatformPaths, JoinCleansLikeGo) {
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
  const auto saved = platform::get_env("HOME");
  platform::set_env("HOME", std::string());
  EXPECT_FALSE(platform::home_dir().has_value());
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
  EXPECT_TRUE(fs::equivalent(*exe, "/proc/self/exe"));
  EXPECT_FALSE(platform::host_name().empty());
}

TEST_F(TempDir, MakeDirsCreatesParentsWithMode) {
  const std::string deep = dir_ + "/a/b/c";
  ASSERT_TRUE(platform::make_dirs(deep, 0700));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(platform::file_mode(dir_ + "/a").value(), 0700u);
  EXPECT_EQ(platform::file_mode(deep).value(), 0700u);
  EXPECT_TRUE(platform::make_dirs(deep, 0700));  // existing: fine

  ASSERT_TRUE(platform::write_file_atomic(dir_ + "/file", "x", 0600));
  auto r = platform::make_dirs(dir_ + "/file", 0700);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "mkdir " + dir_ + "/file: not a directory");
  r = platform::make_dirs(dir_ + "/file/sub", 0700);
  ASSERT_FALSE(r.has_value());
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
  EXPECT_EQ(platform::file_mode(path).value(), 0600u);
  ASSERT_TRUE(platform::write_file_atomic(path, "", 0600));
  EXPECT_EQ(platform::read_file(path).value(), "");

  // Only the file itself is left in the directory.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(TempDir, FailedWriteKeepsTheOldFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  const std::string path = dir_ + "/client.json";
  ASSERT_TRUE(platform::write_file_atomic(path, "old", 0600));
  ASSERT_EQ(::chmod(dir_.c_str(), 0500), 0);
  auto r = platform::write_file_atomic(path, "new", 0600);
  ASSERT_FALSE(r.has_value());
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
  EXPECT_EQ(entries, 1);
}

TEST_F(TempDir, ReadErrors) {
  auto r = platform::read_file(dir_ + "/missing");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "open " + dir_ + "/missing: no such file or directory");
  r = platform::read_file(dir_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "read " + dir_ + ": is a directory");
}

}  // namespace
