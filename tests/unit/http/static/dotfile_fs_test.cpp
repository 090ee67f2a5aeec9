/*
 * Checks a directory view that hides dot entries, first as a plain rule on path strings and then
 * against real files on disk. The disk tests each fill a TempTree, wrap its root with
 * dotFileHidingDir and open paths through the result. A path that is hidden, missing, oddly spelt
 * or led out of the tree by a symlink must give the same not_exist error, so a caller can't tell
 * these cases apart. Listings go through names(), which sorts them, so the order in which Readdir
 * returns entries is not checked.
 */
#include "ferrovel/http/static/dotfile_fs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>

namespace fs = std::filesystem;
using ferrovel::FsError;

namespace {

// A fresh directory under the system's temporary directory, removed at the
// end of the test.
class TempTree {
 public:
  // The served root is a subdirectory of the temporary one, which leaves room for files that lie
  // outside the tree yet are still cleaned up. Two random numbers in the name keep parallel runs
  // apart.
  TempTree() {
    std::random_device rd;
    base_ = fs::temp_directory_path() / ("ferrovel-fs-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(base_ / "root");
  }
  // Uses the error_code form because a destructor must not throw; a failed removal is ignored.
  ~TempTree() {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  fs::path root() const { return base_ / "root"; }
  // The parent of root(), so "../secret.txt" seen from the root leads to a file placed here.
  fs::path outside() const { return base_; }
  // An empty `under` means the served root. Missing parent directories are made on the way, and
  // binary mode keeps the size equal to the content's length on each platform. The temporary
  // stream closes at the end of its statement, so the file is complete on return.
  void write(const fs::path& rel, const std::string& content, const fs::path& under = {}) const {
    fs::path p = (under.empty() ? root() : under) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

 private:
  fs::path base_;
};

// Marks directories with a trailing "/", so one comparison checks both the name and is_dir.
std::vector<std::string> names(const std::vector<ferrovel::FileInfo>& v) {
  std::vector<std::string> out;
  for (const auto& f : v) out.push_back(f.name + (f.is_dir ? "/" : ""));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(DotFileFs, ContainsHiddenDotFile) {
  struct Case {
    std::string path;
    bool hidden;
  };
  // The rule goes segment by segment: a leading dot hides, except for "." and ".." and for the
  // exact, case-sensitive name ".well-known". Thus "..." and ".well-known.bak" are hidden, a dot
  // at the end of a name is not, and neither doubled slashes nor a missing first slash change the
  // result.
  const std::vector<Case> cases = {
      {"", false},
      {"/", false},
      {"/index.html", false},
      {"/.env", true},
      {"/.git/config", true},
      {"/sub/.hidden/file", true},
      {"/.well-known/acme-challenge/token", false},
      {"/.Well-Known/x", true},
      {"/.well-known.bak/x", true},
      {"/notes.txt.", false},
      {"/a/./b/../c", false},
      {"/...", true},
      {"/a/.", false},
      {"//x//.y", true},
      {".env", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ferrovel::containsHiddenDotFile(c.path), c.hidden) << c.path;
}

TEST(DotFileFs, OpenHidesDotEntriesAndReadsFiles) {
  TempTree t;
  t.write(".env", "SECRET=1");
  t.write(".git/config", "[core]");
  t.write("sub/.hidden/file", "x");
  t.write(".well-known/acme-challenge/token", "tok");
  t.write("notes.txt.", "dots");
  t.write("hello.txt", "hello world");
  auto files = ferrovel::dotFileHidingDir(t.root().string());

  // Besides hidden names this holds a file that doesn't exist and a path that goes on below a
  // regular file; all must fail with the same error. The hidden directories themselves are refused
  // too, not only what lies in them.
  for (std::string p : {"/.env", "/.git/config", "/.git", "/sub/.hidden/file", "/sub/.hidden", "/.Well-Known/acme-challenge/token",
                        "/missing", "/hello.txt/x"}) {
    auto f = files.Open(p);
    ASSERT_FALSE(f.has_value()) << p;
    EXPECT_EQ(f.error(), FsError::not_exist) << p;
  }
  for (std::string p : {"/", "/sub", "/.well-known/acme-challenge/token", "/notes.txt."}) EXPECT_TRUE(files.Open(p).has_value()) << p;

  auto f = files.Open("/hello.txt");
  ASSERT_TRUE(f.has_value());
  auto st = (*f)->Stat();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->name, "hello.txt");
  EXPECT_EQ(st->size, 11u);
  EXPECT_FALSE(st->is_dir);
  char buf[8];
  // Skips "hello " (6 bytes), so the 8-byte buffer receives the 5 bytes left, "world".
  ASSERT_TRUE((*f)->Seek(6).has_value());
  auto n = (*f)->Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "world");
  // The end of a file is a successful read of 0 bytes. The fallback 99 makes an error fail this
  // check as well.
  EXPECT_EQ((*f)->Read(buf).value_or(99), 0u);
}

TEST(DotFileFs, ReaddirLeavesOutEveryDotEntry) {
  TempTree t;
  // "only" holds nothing but dot entries, so it is a directory that exists but lists as empty.
  for (const char* n : {".git/config", ".env", ".well-known/x", "index2.html", "sub/a.txt", "only/.a", "only/.b/c"})
    t.write(n, "x");
  auto files = ferrovel::dotFileHidingDir(t.root().string());

  auto root = files.Open("/");
  ASSERT_TRUE(root.has_value());
  auto all = (*root)->Readdir(-1);
  ASSERT_TRUE(all.has_value());
  // .well-known can be opened by path but is still left out of listings.
  EXPECT_EQ(names(*all), (std::vector<std::string>{"index2.html", "only/", "sub/"}));

  // In batches: every batch is non-empty, the end is reported as an error.
  auto again = files.Open("/");
  std::vector<ferrovel::FileInfo> got;
  // The bound of 20 keeps a Readdir that never reports the end from looping forever; three visible
  // entries need three batches and a fourth call for the end.
  for (int i = 0; i < 20; ++i) {
    auto batch = (*again)->Readdir(1);
    if (!batch) {
      EXPECT_EQ(batch.error(), FsError::end_of_directory);
      break;
    }
    // An asked-for batch that meets only hidden entries must read on, not come back empty, or a
    // caller could take it for the end.
    EXPECT_FALSE(batch->empty());
    got.insert(got.end(), batch->begin(), batch->end());
  }
  EXPECT_EQ(names(got), (std::vector<std::string>{"index2.html", "only/", "sub/"}));

  auto only = files.Open("/only");
  ASSERT_TRUE(only.has_value());
  // For a directory with nothing visible the two modes differ: -1 succeeds with an empty list,
  // while a positive count reports end_of_directory.
  auto none = (*only)->Readdir(-1);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto only2 = files.Open("/only");
  auto batch = (*only2)->Readdir(5);
  ASSERT_FALSE(batch.has_value());
  EXPECT_EQ(batch.error(), FsError::end_of_directory);
}

TEST(DotFileFs, SymlinksMayNotLeaveTheTreeOrReachHiddenEntries) {
  TempTree t;
  t.write("secret.txt", "outside", t.outside());
  t.write("outdir/x.txt", "outside", t.outside());
  t.write(".git/config", "[core]");
  t.write("real/page.html", "<p>in</p>");
  std::error_code ec;
  // The first link is made with an error code and asserted, so a system that forbids symlinks
  // fails here with a clear message.
  fs::create_symlink(t.outside() / "secret.txt", t.root() / "out-file", ec);
  ASSERT_FALSE(ec) << ec.message();
  fs::create_directory_symlink(t.outside() / "outdir", t.root() / "out-dir");
  fs::create_symlink("../secret.txt", t.root() / "rel-out");
  // The link has a harmless name but a hidden target, so checking the requested path alone would
  // let it through; the resolved target counts too.
  fs::create_directory_symlink(".git", t.root() / "git-alias");
  fs::create_directory_symlink("real", t.root() / "alias");
  fs::create_symlink("nowhere", t.root() / "dangling");
  auto files = ferrovel::dotFileHidingDir(t.root().string());

  for (std::string p : {"/out-file", "/out-dir", "/out-dir/x.txt", "/rel-out", "/git-alias/config", "/git-alias", "/dangling"}) {
    auto f = files.Open(p);
    ASSERT_FALSE(f.has_value()) << p;
    EXPECT_EQ(f.error(), FsError::not_exist) << p;
  }
  EXPECT_TRUE(files.Open("/alias/page.html").has_value());

  auto root = files.Open("/");
  auto all = (*root)->Readdir(-1);
  ASSERT_TRUE(all.has_value());
  // Links that can't be opened are not listed either. "alias/" with its slash shows that is_dir
  // describes the link's target.
  EXPECT_EQ(names(*all), (std::vector<std::string>{"alias/", "real/"}));
}

TEST(DotFileFs, WindowsSpellingsAndAMissingRootAreAbsent) {
  TempTree t;
  t.write("a.txt", "x");
  auto files = ferrovel::dotFileHidingDir(t.root().string());
  // The explicit length 7 keeps the final NUL in the string; without it the path would be
  // "/a.txt", which exists.
  for (std::string p : std::vector<std::string>{"/a.txt::$DATA", "/c:/windows", "/..\\a.txt", std::string("/a.txt\0", 7)}) {
    auto f = files.Open(p);
    ASSERT_FALSE(f.has_value()) << p;
    EXPECT_EQ(f.error(), FsError::not_exist) << p;
  }
  // Making a view over a missing root succeeds; the error comes only with Open.
  auto gone = ferrovel::dotFileHidingDir((t.root() / "does-not-exist").string());
  auto f = gone.Open("/");
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error(), FsError::not_exist);
}
