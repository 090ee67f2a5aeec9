/*
 * Runs a throwaway sshd whose lifetime is that of the object. The constructor prepares a temporary
 * directory with keys, authorized_keys and a config, then forks the daemon and waits until its
 * port accepts a connection. If the directory, the keys or the start fail, pid_ stays at -1 and
 * nothing is thrown for it, so a test has to check running() before using the port, user or key.
 * The destructor stops and reaps the daemon, then deletes the directory.
 */
#pragma once

// A private OpenSSH server on 127.0.0.1 for tests of the SSH layer: its own
// host key, one client key allowed to open remote listeners (and nothing
// else), a free port. Only the process it started is ever signalled, by pid.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace testsupport {

class Sshd {
 public:
  Sshd() {
    namespace fs = std::filesystem;
    // A writable array, because mkdtemp replaces the XXXXXX in place.
    char tmpl[] = "/tmp/ferrovel-unit-sshd-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    if (!keygen(dir_ / "host") || !keygen(dir_ / "client")) return;
    client_key = read(dir_ / "client");
    // "restrict" switches everything off and "port-forwarding" turns that one right back on. The
    // temporary stream closes at the end of the statement, so the file is complete before its
    // permissions are set.
    std::ofstream(dir_ / "authorized_keys") << "restrict,port-forwarding,command=\"/bin/false\" "
                                            << read(dir_ / "client.pub");
    fs::permissions(dir_ / "authorized_keys", fs::perms::owner_read | fs::perms::owner_write);
    if (::getuid() == 0) fs::create_directories("/run/sshd");
    user = ::getenv("USER") != nullptr ? ::getenv("USER") : "root";
    // Another process may take the port between free_port() and sshd's bind, so each attempt picks
    // a new port and rewrites the config.
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
      port = free_port();
      std::ofstream(dir_ / "sshd_config") << "ListenAddress 127.0.0.1:" << port << "\n"
                                          << "HostKey " << (dir_ / "host").string() << "\n"
                                          << "PidFile none\nStrictModes no\nUsePAM no\n"
                                          << "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                                          << "PubkeyAuthentication yes\nPermitRootLogin prohibit-password\n"
                                          << "AuthorizedKeysFile " << (dir_ / "authorized_keys").string() << "\n"
                                          << "AllowTcpForwarding remote\nPermitListen any\nGatewayPorts no\n"
                                          << "ClientAliveInterval 0\nLogLevel ERROR\n";
      start();
    }
  }

  ~Sshd() {
    // The guard matters: kill with pid -1 would signal every process this user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  bool running() const { return pid_ > 0; }

  // A port that was free on 127.0.0.1 a moment ago (the system's choice).
  static int free_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
  }

  int port = 0;
  std::string user;
  std::string client_key;  // private key text (OpenSSH format, unencrypted)

 private:
  static std::string read(const std::filesystem::path& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  static bool keygen(const std::filesystem::path& p) {
    const std::string cmd = "/usr/bin/ssh-keygen -q -t ed25519 -N '' -C '' -f '" + p.string() + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }

  void start() {
    // Both strings are built before the fork, so the child only has to pass on existing pointers.
    const std::string cfg = (dir_ / "sshd_config").string();
    const std::string log = (dir_ / "sshd.log").string();
    const pid_t pid = ::fork();
    if (pid < 0) return;
    if (pid == 0) {
      std::freopen(log.c_str(), "a", stderr);
      std::freopen("/dev/null", "r", stdin);
      ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", cfg.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Up once the port takes connections (bounded); gone when it exited.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      // Besides noticing an early exit, this reaps the child, and returning with pid_ unset makes
      // the constructor try again.
      if (::waitpid(pid, &status, WNOHANG) == pid) return;
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket s(io);
      boost::system::error_code ec;
      s.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
      if (!ec) {
        pid_ = pid;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGTERM);
    // Reaps the child that never came up; pid_ is still -1, so the destructor won't wait for it a
    // second time.
    int status = 0;
    ::waitpid(pid, &status, 0);
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

}  // namespace testsupport
