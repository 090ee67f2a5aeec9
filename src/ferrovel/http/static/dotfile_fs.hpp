#pragma once

// A read-only view of one directory that hides dot-files: every file or
// directory whose name begins with "." is unreachable by its path (except
// ".well-known", so ACME HTTP challenges and similar still work) and left
// out of every directory listing (".well-known" included).
//
// Paths given to Open are slash-separated, begin with "/" and are already
// cleaned (no empty, "." or ".." segments). Open also refuses, as "does not
// exist", anything whose real location after following symbolic links lies
// outside the served directory or inside a hidden entry, names with
// backslashes, colons or NUL bytes (other spellings of a path on Windows),
// and anything that is neither a regular file nor a directory.
//
// The objects hold no shared mutable state: a file system may be used from
// many threads; one opened file by one thread at a time.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace ferrovel {

// Errors of the file layer. not_exist and permission map to 404 and 403;
// end_of_directory ends a batched Readdir; anything else is a 500.
enum class FsError { not_exist = 1, permission, end_of_directory, io };
const std::error_category& fs_category();
std::error_code make_error_code(FsError e);

struct FileInfo {
  std::string name;  // base name
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point mod_time{};
  bool is_dir = false;
};

// True when any "/"-separated segment of `path` is hidden: it begins with
// "." and is none of ".", ".." and ".well-known" (exact, case-sensitive).
bool containsHiddenDotFile(std::string_view path);

// An opened file or directory of the served tree.
class File {
 public:
  virtual ~File() = default;
  virtual void Close() = 0;
  // Reads up to buf.size() bytes at the current offset; 0 at end of file.
  virtual std::expected<std::size_t, std::error_code> Read(std::span<char> buf) = 0;
  // Moves to the absolute offset; returns it.
  virtual std::expected<std::uint64_t, std::error_code> Seek(std::uint64_t offset) = 0;
  virtual std::expected<FileInfo, std::error_code> Stat() = 0;
  // The next `count` entries (all remaining when count <= 0), in directory
  // order. With count > 0 and none left: end_of_directory.
  virtual std::expected<std::vector<FileInfo>, std::error_code> Readdir(int count) = 0;
};

// The opened file as the served tree hands it out: everything but Readdir
// passes through; Readdir leaves out every entry whose name begins with "."
// (with a positive count it reads on past batches of dot entries alone).
class dotFileHidingFile final : public File {
 public:
  explicit dotFileHidingFile(std::unique_ptr<File> file) : file_(std::move(file)) {}
  void Close() override { file_->Close(); }
  std::expected<std::size_t, std::error_code> Read(std::span<char> buf) override { return file_->Read(buf); }
  std::expected<std::uint64_t, std::error_code> Seek(std::uint64_t offset) override { return file_->Seek(offset); }
  std::expected<FileInfo, std::error_code> Stat() override { return file_->Stat(); }
  std::expected<std::vector<FileInfo>, std::error_code> Readdir(int count) override;

 private:
  std::unique_ptr<File> file_;
};

// The directory as a file-system root (no hiding of its own apart from the
// containment checks described above).
class DirFileSystem {
 public:
  explicit DirFileSystem(std::filesystem::path root) : root_(std::move(root)) {}
  std::expected<std::unique_ptr<File>, std::error_code> Open(std::string_view name) const;
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

class dotFileHidingFileSystem {
 public:
  explicit dotFileHidingFileSystem(DirFileSystem fs) : fileSystem_(std::move(fs)) {}
  // not_exist for a path with a hidden segment (without touching the disk);
  // otherwise the underlying result, an opened file wrapped.
  std::expected<std::unique_ptr<File>, std::error_code> Open(std::string_view name) const;

 private:
  DirFileSystem fileSystem_;
};

// The hiding file system over `dir` (a relative one taken relative to the
// working directory at the time of the call).
dotFileHidingFileSystem dotFileHidingDir(const std::string& dir);

}  // namespace ferrovel

template <>
struct std::is_error_code_enum<ferrovel::FsError> : std::true_type {};
