/*
 * Opens slash-separated names below one root directory and hands back File objects for what lies
 * there, leaving dot entries out. An Open first tests the text of the name for hidden segments,
 * then resolves symbolic links and tests the real location again, so a link a that points to .git
 * passes the first test and fails the second. What passes both becomes an OsFile or an OsDir,
 * wrapped so that listings drop dot names. OsDir applies the same location test to the links it
 * lists, and mapError folds system errors into FsError values.
 */
#include "ferrovel/http/static/dotfile_fs.hpp"

#include "platform/fs.hpp"

#include <fstream>
#include <optional>

namespace ferrovel {

namespace fs = std::filesystem;

namespace {

class FsCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "fs"; }
  std::string message(int ev) const override {
    switch (static_cast<FsError>(ev)) {
      case FsError::not_exist: return "file does not exist";
      case FsError::permission: return "permission denied";
      case FsError::end_of_directory: return "EOF";
      case FsError::io: return "input/output error";
    }
    return "unknown error";
  }
};

// Paths travel as UTF-8 text; the file system's own encoding differs on
// Windows, so convert through u8 strings.
fs::path fromUtf8(std::string_view s) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size()));
}

std::string toUtf8(const fs::path& p) {
  auto u = p.generic_u8string();
  return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

// Call it with an error set: a cleared code would come out as io. A path that runs through a file,
// such as /a.txt/b, counts as absent.
std::error_code mapError(const std::error_code& ec) {
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
      ec == std::errc::filename_too_long || ec == std::errc::too_many_symbolic_link_levels ||
      ec == std::errc::invalid_argument)
    return FsError::not_exist;
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) return FsError::permission;
  return FsError::io;
}

std::chrono::system_clock::time_point toSystem(fs::file_time_type t) {
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(t));
}

// Where `real` (canonical) lies below `root` (canonical): its relative
// path, or nullopt when it is outside.
std::optional<fs::path> below(const fs::path& real, const fs::path& root) {
  // A purely textual step, hence the need for canonical input. With root /srv/www, /srv/www/a/b
  // gives a/b, the root itself gives ".", and /srv/other gives ../other.
  fs::path rel = real.lexically_relative(root);
  if (rel.empty()) return std::nullopt;
  auto first = rel.begin();
  if (first != rel.end() && *first == "..") return std::nullopt;
  return rel;
}

// The real location of `p` when it is inside `root` and not inside a
// hidden entry; nullopt otherwise (or when it cannot be resolved).
std::optional<fs::path> resolveInside(const fs::path& p, const fs::path& root, std::error_code& ec) {
  // ec tells the two kinds of nullopt apart: set when p cannot be resolved, clear when p lies
  // outside the root or is hidden.
  fs::path real = platform::real_path(p, ec);
  if (ec) return std::nullopt;
  auto rel = below(real, root);
  // Just the part below the root is tested, so a root such as /home/.site can itself sit under a
  // dot directory.
  if (!rel || containsHiddenDotFile(toUtf8(*rel))) return std::nullopt;
  return real;
}

class OsFile final : public File {
 public:
  OsFile(std::ifstream in, FileInfo info) : in_(std::move(in)), info_(std::move(info)) {}
  void Close() override { in_.close(); }
  std::expected<std::size_t, std::error_code> Read(std::span<char> buf) override {
    if (!in_.is_open()) return std::unexpected(make_error_code(FsError::io));
    in_.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    auto n = static_cast<std::size_t>(in_.gcount());
    if (in_.bad()) return std::unexpected(make_error_code(FsError::io));
    // Hitting the end sets eofbit and failbit, which is a normal result here. With 10 bytes left
    // and a 64-byte buffer this call returns 10 and the next returns 0.
    if (in_.eof()) in_.clear();
    return n;
  }
  std::expected<std::uint64_t, std::error_code> Seek(std::uint64_t offset) override {
    // seekg does nothing while failbit is set, so an earlier failure is cleared first.
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    if (!in_) return std::unexpected(make_error_code(FsError::io));
    return offset;
  }
  std::expected<FileInfo, std::error_code> Stat() override { return info_; }
  std::expected<std::vector<FileInfo>, std::error_code> Readdir(int) override {
    return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  }

 private:
  std::ifstream in_;
  FileInfo info_;
};

class OsDir final : public File {
 public:
  OsDir(fs::path real, fs::path root, FileInfo info)
      : real_(std::move(real)), root_(std::move(root)), info_(std::move(info)) {}
  void Close() override { it_.reset(); }
  std::expected<std::size_t, std::error_code> Read(std::span<char>) override {
    return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  }
  std::expected<std::uint64_t, std::error_code> Seek(std::uint64_t offset) override {
    if (offset != 0) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    // Offset 0 rewinds: the next Readdir makes a new iterator and starts from the first entry.
    it_.reset();
    return 0;
  }
  std::expected<FileInfo, std::error_code> Stat() override { return info_; }

  std::expected<std::vector<FileInfo>, std::error_code> Readdir(int count) override {
    std::error_code ec;
    if (!it_) {
      it_.emplace(real_, ec);
      if (ec) {
        // A failed construction leaves an end iterator behind; if kept, it would make the next
        // call report an empty directory instead of trying again.
        it_.reset();
        return std::unexpected(mapError(ec));
      }
    }
    std::vector<FileInfo> out;
    auto& it = *it_;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      // Tested before the entry is taken, so the next batch starts on it: with count 2, entries a,
      // b, c come as a, b and then c.
      if (count > 0 && out.size() >= static_cast<std::size_t>(count)) break;
      if (auto e = entry(*it)) out.push_back(std::move(*e));
      if (ec) break;
    }
    // A failed increment also turns the iterator into the end, so ec is what separates an error
    // from a finished directory.
    if (ec) return std::unexpected(mapError(ec));
    if (count > 0 && out.empty()) return std::unexpected(make_error_code(FsError::end_of_directory));
    return out;
  }

 private:
  // An entry as the listing shows it. A symbolic link that leads out of
  // the served tree, into a hidden entry, or nowhere is left out: opening
  // it would fail anyway.
  std::optional<FileInfo> entry(const fs::directory_entry& e) const {
    std::error_code ec;
    FileInfo fi;
    fi.name = toUtf8(e.path().filename());
    // Other entries lie in the directory that was checked when it was opened; a link can point
    // anywhere, so its target is checked here.
    if (e.is_symlink(ec)) {
      if (!resolveInside(e.path(), root_, ec)) return std::nullopt;
    }
    auto st = e.status(ec);
    if (ec) return std::nullopt;
    fi.is_dir = fs::is_directory(st);
    if (fs::is_regular_file(st)) fi.size = e.file_size(ec);
    fi.mod_time = toSystem(e.last_write_time(ec));
    return fi;
  }

  fs::path real_;
  fs::path root_;
  FileInfo info_;
  std::optional<fs::directory_iterator> it_;
};

}  // namespace

const std::error_category& fs_category() {
  static const FsCategory category;
  return category;
}

std::error_code make_error_code(FsError e) { return {static_cast<int>(e), fs_category()}; }

bool containsHiddenDotFile(std::string_view path) {
  while (true) {
    std::size_t slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    // "/a/.git/x" splits into "", "a", ".git" and "x" and is found hidden at the third. Empty
    // segments are ruled out before front() is read.
    if (!seg.empty() && seg != "." && seg != ".." && seg != ".well-known" && seg.front() == '.') return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

std::expected<std::vector<FileInfo>, std::error_code> dotFileHidingFile::Readdir(int count) {
  std::vector<FileInfo> kept;
  // A batch made only of dot entries is not the end of the directory: read
  // on until something visible or the real end turns up, so that a caller
  // reading in batches neither stops early nor gets an empty batch without
  // an error.
  do {
    // An error here loses no visible entry, since the loop repeats just while kept is empty. With
    // count 2 and entries .a, .b, c, the second round returns c.
    auto r = file_->Readdir(count);
    if (!r) return r;
    for (auto& fi : *r)
      if (!fi.name.starts_with('.')) kept.push_back(std::move(fi));
    if (count > 0 && r->empty()) return std::unexpected(make_error_code(FsError::end_of_directory));
  } while (count > 0 && kept.empty());
  return kept;
}

std::expected<std::unique_ptr<File>, std::error_code> DirFileSystem::Open(std::string_view name) const {
  const auto missing = std::unexpected(make_error_code(FsError::not_exist));
  if (name.empty() || name.front() != '/') return missing;
  // Backslashes, drive and stream colons and NULs are other spellings of
  // a path on Windows; no name we serve contains them.
  if (name.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return missing;

  std::error_code ec;
  // Resolved anew at each Open, so that containment compares two canonical paths even when the
  // root is a link.
  fs::path root = platform::real_path(root_, ec);
  if (ec) return std::unexpected(mapError(ec));
  fs::path full = root;
  // The leading slash is cut because appending an absolute path would replace the root, giving
  // /a.txt instead of root/a.txt.
  if (name.size() > 1) full /= fromUtf8(name.substr(1));

  auto real = resolveInside(full, root, ec);
  if (ec) return std::unexpected(mapError(ec));
  if (!real) return missing;

  auto st = fs::status(*real, ec);
  if (ec) return std::unexpected(mapError(ec));
  FileInfo info;
  info.name = name.size() > 1 ? std::string(name.substr(name.rfind('/') + 1)) : std::string("/");
  info.mod_time = toSystem(fs::last_write_time(*real, ec));
  if (ec) return std::unexpected(mapError(ec));

  if (fs::is_directory(st)) {
    info.is_dir = true;
    return std::make_unique<OsDir>(*real, root, std::move(info));
  }
  if (!fs::is_regular_file(st)) return missing;  // devices, pipes, sockets
  info.size = fs::file_size(*real, ec);
  if (ec) return std::unexpected(mapError(ec));
  std::ifstream in(*real, std::ios::binary);
  if (!in.is_open()) return std::unexpected(make_error_code(FsError::permission));
  return std::make_unique<OsFile>(std::move(in), std::move(info));
}

std::expected<std::unique_ptr<File>, std::error_code> dotFileHidingFileSystem::Open(std::string_view name) const {
  if (containsHiddenDotFile(name)) return std::unexpected(make_error_code(FsError::not_exist));
  auto f = fileSystem_.Open(name);
  if (!f) return f;
  return std::make_unique<dotFileHidingFile>(std::move(*f));
}

dotFileHidingFileSystem dotFileHidingDir(const std::string& dir) {
  std::error_code ec;
  fs::path p = fromUtf8(dir);
  // When absolute() fails, the path is kept as given. Whether the directory exists shows at the
  // first Open.
  fs::path abs = fs::absolute(p, ec);
  return dotFileHidingFileSystem(DirFileSystem(ec ? p : abs));
}

}  // namespace ferrovel
