#pragma once

// The ACME certificate manager: obtains certificates from an ACME authority
// with the TLS-ALPN-01 challenge (answered by this process's own TLS
// handshakes, which reach it through the tunnels), keeps them in a storage
// directory, and renews them in the background.
//
// Handshakes read an immutable snapshot of the certificates and pending
// challenges (an atomic shared_ptr), so they never wait on disk, network or
// a lock. Storage layout under the root:
//   acme/<authority>/account.json        account URL and key (0600)
//   certificates/<authority>/<name>/<name>.crt, <name>.key (0600), <name>.lock
// where <authority> is the directory URL's host and path made file-safe.
// Keys are replaced atomically; the lock file of a name keeps two processes
// that share the storage from ordering it at once (the second waits, then
// finds the first one's certificate).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ferrovel/core/context.hpp"
#include "ferrovel/core/http_client.hpp"
#include "ferrovel/tls/acme/client.hpp"
#include "ferrovel/tls/server.hpp"

namespace ferrovel::tls::acme {

// The directory URLs of the default authority, fixed when the program is
// built (see the README).
std::string productionDirectory();
std::string stagingDirectory();

struct ManagerTimes {
  ProtocolTimes protocol;
  // How often the renewal task looks at the managed names.
  std::chrono::nanoseconds renewCheck = std::chrono::minutes(10);
  // Back-off of failed renewals: doubled after each failure up to the maximum.
  std::chrono::nanoseconds backoffStart = std::chrono::minutes(1);
  std::chrono::nanoseconds backoffMax = std::chrono::hours(6);
  // Between attempts at a name's storage lock held by another process.
  std::chrono::nanoseconds lockPoll = std::chrono::milliseconds(250);
  // The whole ACME exchange of one request is bounded by the HTTP client's
  // own time-out.
  std::chrono::nanoseconds requestTimeout = std::chrono::seconds(60);
};

// The settings of one manager (see Defaults for how they are chosen).
struct ManagerConfig {
  std::string directoryUrl;
  std::string email;
  std::string storageRoot;  // empty: <per-user data directory>/ferrovel/certificates
  int challengePort = 0;    // the port of the manager's own challenge listener (none is opened:
                            // challenges are answered through the tunnels)
  bool http01 = false;      // HTTP-01 is never used; kept to state it
  ManagerTimes times;
  // The clock of renewal decisions (tests move it forward).
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

// The process-wide defaults from which configurations are made.
void setDefaults(ManagerConfig config);
ManagerConfig defaults();

class CertManager : public CertLookup, public std::enable_shared_from_this<CertManager> {
 public:
  static std::shared_ptr<CertManager> create(ManagerConfig config);
  ~CertManager() override;

  // For a handshake: the challenge certificate when acmeTls is offered and a
  // challenge for the name is pending, else the managed certificate.
  std::expected<std::shared_ptr<const CertifiedKey>, std::string> certificateFor(std::string_view serverName,
                                                                                 bool acmeTls) const override;

  // Manages the names: returns once each has a valid certificate in storage
  // (obtained now when needed), or with the first error; they are renewed in
  // the background from then on, for the life of the manager.
  std::expected<void, std::string> manageSync(const Context& ctx, const std::vector<std::string>& names);

  // Puts name's stored certificate in service when it is valid now, without
  // asking the authority and without managing the name: a tunnel calls it
  // before its listener serves, so that its first visitors find the
  // certificate that manageSync would load a moment later.
  void loadFromStorage(const std::string& name);

  const ManagerConfig& config() const { return config_; }
  // The storage root in use (the default location when none was set).
  std::expected<std::string, std::string> storageRoot() const;

  // One pass of the renewal task (tests call it directly).
  void renewDue(const Context& ctx);

 private:
  explicit CertManager(ManagerConfig config);
  struct Snapshot {
    std::map<std::string, std::shared_ptr<const CertifiedKey>> certs;
    std::map<std::string, std::shared_ptr<const CertifiedKey>> challenges;
  };
  struct Renewal {
    std::chrono::system_clock::time_point notBefore{};  // no attempt before this (back-off)
    std::chrono::nanoseconds backoff{0};
  };

  void publish(const std::function<void(Snapshot&)>& change);
  std::shared_ptr<const CertifiedKey> current(const std::string& name) const;
  // The stored certificate of name when it is valid for it now.
  std::shared_ptr<const CertifiedKey> loadStored(const std::string& name) const;
  bool due(const std::string& name, const CertifiedKey& cert);
  // Obtains a new certificate for name under its storage lock (unless
  // another process stored a fresh one meanwhile); renewing keeps the old
  // one in service until the new one is in.
  std::expected<void, std::string> obtain(const Context& ctx, const std::string& name, bool renewing);
  // The stored account for the authority, registered (and stored) when
  // there is none or the stored one is the account the authority refused
  // as unknown (its URL is unknown).
  std::expected<std::pair<std::shared_ptr<EVP_PKEY>, std::string>, std::string> accountFor(
      const Context& ctx, const std::string& unknown = {});
  std::string certDir(const std::string& root, const std::string& name) const;
  void renewalLoop();

  ManagerConfig config_;
  std::atomic<std::shared_ptr<const Snapshot>> snapshot_;
  std::mutex writeMu_;  // serialises snapshot updates

  std::mutex acmeMu_;  // one ACME exchange at a time per manager
  std::unique_ptr<AcmeClient> acme_;
  std::shared_ptr<HttpClient> http_;

  std::mutex managedMu_;
  std::map<std::string, Renewal> managed_;
  Context stop_ = Context::background();
  std::thread renewer_;
  std::once_flag renewerStarted_;
};

// A name fit for certificates and for the storage's file names: letters,
// digits, '-' and '.', no empty label, at most 253 characters. Lower-cased.
std::expected<std::string, std::string> checkedName(std::string_view name);

}  // namespace ferrovel::tls::acme
