#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "platform/files.hpp"

#include "support/path.hpp"

namespace platform {
namespace {

// Go's errno texts are the C library's with a lower-case first letter.
std::string reason(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

std::unexpected<std::string> path_error(std::string_view op, const std::string& path, int err) {
  return std::unexpected(std::string(op) + " " + path + ": " + reason(err));
}

std::string dir_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool is_dir(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::unexpected<std::string> not_regular(std::string_view op, const std::string& path) {
  return std::unexpected(std::string(op) + " " + path + ": not a regular file");
}

// The file that path finally names, following symbolic links (at most 40,
// as the kernel does), so that writing replaces the link's target rather
// than the link. A path that is no link is returned as it is.
std::expected<std::string, std::string> follow_links(const std::string& path) {
  std::string p = path;
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    std::vector<char> buf(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    const ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0) return path_error("readlink", p, errno);
    std::string target(buf.data(), static_cast<std::size_t>(n));
    p = target.starts_with('/') ? target : dir_of(p) + "/" + target;
  }
  return path_error("open", path, ELOOP);
}

}  // namespace

std::expected<std::string, std::string> read_file(const std::string& path) {
  // Opened without waiting (a FIFO would block the open until a writer
  // came) and refused unless it is a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return path_error("open", path, errno);
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return path_error("read", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return S_ISDIR(st.st_mode) ? path_error("read", path, EISDIR) : not_regular("read", path);
  }
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return path_error("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::expected<void, std::string> make_dirs(const std::string& path, unsigned mode) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return path_error("mkdir", path, ENOTDIR);
  }
  // Create the parent first, as os.MkdirAll does.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const auto slash = trimmed.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    auto parent = make_dirs(trimmed.substr(0, slash), mode);
    if (!parent) return parent;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    const int err = errno;
    // Someone else may have created it meanwhile.
    if (is_dir(path)) return {};
    return path_error("mkdir", path, err);
  }
  return {};
}

std::expected<void, std::string> write_file_atomic(const std::string& named, std::string_view data, unsigned mode) {
  static std::atomic<unsigned> counter{0};
  auto followed = follow_links(named);
  if (!followed) return std::unexpected(std::move(followed.error()));
  const std::string& path = *followed;
  // A FIFO, socket or device in the file's place is left alone (a directory
  // makes the rename fail below).
  if (struct stat st{}; ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return not_regular("open", named);
  }
  const std::string dir = dir_of(path);
  const std::string base = base_of(path);

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto stamp = static_cast<unsigned long long>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    tmp = (dir == "/" ? std::string() : dir) + "/." + base + "." + std::to_string(::getpid()) + "." +
          std::to_string(stamp % 1000000007ULL) + "." + std::to_string(counter.fetch_add(1)) + ".tmp";
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0) break;
    if (errno != EEXIST) return path_error("open", tmp, errno);
  }
  if (fd < 0) return path_error("open", tmp, EEXIST);

  auto fail = [&](std::string_view op, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return path_error(op, tmp, err);
  };

  // The umask may have taken bits away; the file gets exactly these.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("chmod", errno);

  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail("close", errno);

  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected("rename " + tmp + " " + path + ": " + reason(err));
  }
  // Make the rename itself durable; a failure here loses nothing already
  // visible, so it is not reported.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::expected<void, std::string> remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    // unlink refuses directories; an empty one goes like a file.
    int err = errno;
    if (err == EISDIR || err == EPERM) {
      if (::rmdir(path.c_str()) == 0) return {};
      if (errno != ENOTDIR) err = errno;
    }
    return path_error("remove", path, err);
  }
  return {};
}

std::expected<void, std::string> rename_file(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return std::unexpected("rename " + from + " " + to + ": " + reason(errno));
  }
  return {};
}

std::expected<unsigned, std::string> file_mode(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return path_error("stat", path, errno);
  return static_cast<unsigned>(st.st_mode & 0777);
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string joined;
  if (dir.empty()) {
    joined = std::string(name);
  } else if (name.empty()) {
    joined = std::string(dir);
  } else {
    joined = std::string(dir) + "/" + std::string(name);
  }
  if (joined.empty()) return {};

  // Lexical clean, as Go's path/filepath.Clean on POSIX.
  return support::clean_path(joined, '/');
}

}  // namespace platform
