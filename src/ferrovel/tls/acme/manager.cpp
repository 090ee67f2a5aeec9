/*
 * Keeps certificates for a set of names: loads them from storage, orders missing ones from the
 * authority and renews them from a background thread. Handshakes read an immutable snapshot
 * through certificateFor, while every change goes through publish, which swaps in an altered copy.
 * obtain does the ordering under a lock file per name, so processes sharing the storage do not
 * order the same name at once, and then under acmeMu_, which guards the ACME client. managedMu_
 * guards the list of names to renew and their retry times.
 */
#include "ferrovel/tls/acme/manager.hpp"

#include <cctype>

#include "ferrovel/tls/acme/documents.hpp"
#include "ferrovel/tls/acme/keys.hpp"
#include "platform/files.hpp"
#include "platform/private_files.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace ferrovel::tls::acme {

namespace json = support::json;
using Clock = std::chrono::system_clock;

namespace {

std::mutex defaultsMu;
// Callers must hold defaultsMu while they use the reference, since it leads to the shared object
// itself.
ManagerConfig& defaultsRef() {
  static ManagerConfig d = [] {
    ManagerConfig c;
    c.directoryUrl = productionDirectory();
    return c;
  }();
  return d;
}

// The directory URL's host and path as one file-safe name.
std::string authorityDirName(std::string_view url) {
  // The scheme goes, other characters become "-", letters become lower case and trailing dashes
  // are cut: "ca:14000/Dir/" gives "ca-14000-dir".
  if (auto p = url.find("://"); p != std::string_view::npos) url.remove_prefix(p + 3);
  std::string out;
  for (char c : url) {
    const auto u = static_cast<unsigned char>(c);
    out += (std::isalnum(u) || c == '.' || c == '-' || c == '_') ? static_cast<char>(std::tolower(u)) : '-';
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  // As a directory name, "." or ".." would point at the parent's own level or above it instead of
  // a directory of its own.
  if (out.empty() || out == "." || out == "..") out = "authority";
  return out;
}

// Waits for an exclusive lock file (another process may hold it), polling
// until the context is cancelled.
std::expected<std::unique_ptr<platform::FileLock>, std::string> waitForLock(const Context& ctx,
                                                                            const std::string& path,
                                                                            const std::string& what,
                                                                            std::chrono::nanoseconds poll) {
  bool told = false;
  for (;;) {
    // There are three outcomes: an error ends the wait, a lock is handed to the caller, and a null
    // pointer means somebody else holds it, so the loop tries again.
    auto l = platform::FileLock::tryAcquire(path);
    if (!l) return std::unexpected(l.error());
    if (*l) return std::move(*l);
    if (!told) {
      support::log_line(what + " is locked by another process; waiting");
      told = true;
    }
    if (!ctx.sleep_for(poll)) return std::unexpected("context canceled");
  }
}

}  // namespace

std::string productionDirectory() { return FERROVEL_ACME_PRODUCTION; }
std::string stagingDirectory() { return FERROVEL_ACME_STAGING; }

void setDefaults(ManagerConfig config) {
  std::lock_guard lock(defaultsMu);
  defaultsRef() = std::move(config);
}

// The copy is made under the lock, so the caller can alter it without touching the shared
// defaults.
ManagerConfig defaults() {
  std::lock_guard lock(defaultsMu);
  return defaultsRef();
}

// Brings a name to the one form used as map key and file name: "Example.COM." becomes
// "example.com". The result holds no slash and no two dots in a row, which matters because certDir
// and loadStored build paths from it. Wildcards and underscores are refused.
std::expected<std::string, std::string> checkedName(std::string_view name) {
  std::string out;
  for (char c : name) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!out.empty() && out.back() == '.') out.pop_back();
  bool ok = !out.empty() && out.size() <= 253 && out.front() != '.' && out.front() != '-';
  // Starting with a dot treats the beginning like the end of a label, so the test below finds an
  // empty label at the front as well as in "a..b".
  char prev = '.';
  for (char c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || c == '-' || c == '.')) ok = false;
    if (c == '.' && prev == '.') ok = false;
    prev = c;
  }
  if (!ok) return std::unexpected("not a valid domain name for a certificate: " + json::encode_string(name));
  return out;
}

std::shared_ptr<CertManager> CertManager::create(ManagerConfig config) {
  return std::shared_ptr<CertManager>(new CertManager(std::move(config)));
}

CertManager::CertManager(ManagerConfig config) : config_(std::move(config)) {
  // publish and the lookups dereference the snapshot without a null check, so an empty one must be
  // there from the start.
  snapshot_.store(std::make_shared<const Snapshot>());
  HttpSettings hs;
  hs.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(config_.times.requestTimeout);
  // A signed request carries its URL in the protected header, so a copy sent on to another address
  // would no longer match it.
  hs.follow_redirects = false;
  http_ = std::make_shared<HttpClient>(hs);
  acme_ = std::make_unique<AcmeClient>(http_, config_.directoryUrl, config_.times.protocol);
}

CertManager::~CertManager() {
  // The cancel must come before the join, or the join would wait for a loop that has no reason to
  // end. A thread cannot join itself, and destroying a joinable std::thread ends the process,
  // hence the detach when this runs on the renewer thread.
  stop_.cancel();
  if (renewer_.joinable()) {
    if (renewer_.get_id() == std::this_thread::get_id()) renewer_.detach();
    else renewer_.join();
  }
}

std::expected<std::string, std::string> CertManager::storageRoot() const {
  if (!config_.storageRoot.empty()) return config_.storageRoot;
  auto data = platform::user_data_dir();
  if (!data) return std::unexpected("no per-user data directory for the certificate storage (set certDir)");
  return platform::join_path(platform::join_path(*data, "ferrovel"), "certificates");
}

// The authority is part of the path, so certificates from the staging and production directories
// never replace each other.
std::string CertManager::certDir(const std::string& root, const std::string& name) const {
  return platform::join_path(
      platform::join_path(platform::join_path(root, "certificates"), authorityDirName(config_.directoryUrl)), name);
}

// The mutex makes writers take turns; without it two of them could copy the same snapshot and the
// later store would drop the other's change. Readers keep the snapshot they loaded. change runs
// with the mutex held, so it must not call publish itself.
void CertManager::publish(const std::function<void(Snapshot&)>& change) {
  std::lock_guard lock(writeMu_);
  auto next = std::make_shared<Snapshot>(*snapshot_.load());
  change(*next);
  snapshot_.store(std::move(next));
}

std::shared_ptr<const CertifiedKey> CertManager::current(const std::string& name) const {
  auto snap = snapshot_.load();
  auto it = snap->certs.find(name);
  return it == snap->certs.end() ? nullptr : it->second;
}

// The lookup is exact, so serverName must have the form that checkedName produces. Expiry is not
// checked: an old certificate is still served while its renewal keeps failing.
std::expected<std::shared_ptr<const CertifiedKey>, std::string> CertManager::certificateFor(std::string_view serverName,
                                                                                           bool acmeTls) const {
  if (serverName.empty()) return std::unexpected("missing server name");
  auto snap = snapshot_.load();
  const std::string name(serverName);
  // During validation the authority connects to this name and needs the challenge certificate, so
  // that one goes before an ordinary certificate for the same name.
  if (acmeTls) {
    if (auto it = snap->challenges.find(name); it != snap->challenges.end()) return it->second;
  }
  if (auto it = snap->certs.find(name); it != snap->certs.end()) return it->second;
  return std::unexpected("no certificate available for " + json::encode_string(serverName));
}

// Null covers every reason for not using the storage, so callers simply go on to order. Only a
// pair that fails to load is logged; absent files and an expired certificate pass silently.
std::shared_ptr<const CertifiedKey> CertManager::loadStored(const std::string& name) const {
  auto root = storageRoot();
  if (!root) return nullptr;
  const std::string dir = certDir(*root, name);
  auto crt = platform::read_file(platform::join_path(dir, name + ".crt"));
  auto key = platform::read_file(platform::join_path(dir, name + ".key"));
  if (!crt || !key) return nullptr;
  auto ck = storedCertificate(*crt, *key, name, config_.now());
  if (!ck) {
    support::log_line("certificate storage: " + name + ": " + ck.error());
    return nullptr;
  }
  return *ck;
}

bool CertManager::due(const std::string& name, const CertifiedKey& cert) {
  const auto now = config_.now();
  auto lifetime = cert.notAfter() - cert.notBefore();
  // By default renewal starts after two thirds of the lifetime: day 60 for a certificate of 90
  // days. A time suggested by the authority replaces this, whether earlier or later.
  auto at = cert.notBefore() + lifetime * 2 / 3;
  std::optional<Clock::time_point> suggested;
  {
    // The lock is taken here, so obtain calls due before it locks acmeMu_ for the order.
    std::lock_guard lock(acmeMu_);
    suggested = acme_->suggestedRenewal(&stop_, cert.leaf());
  }
  if (suggested) at = *suggested;
  (void)name;
  return now >= at;
}

// Must be called with acmeMu_ held, since it uses the client. unknown is the URL of an account the
// authority has refused: a stored account with that URL is passed over, while a different one is
// used without registering.
std::expected<std::pair<std::shared_ptr<EVP_PKEY>, std::string>, std::string> CertManager::accountFor(
    const Context& ctx, const std::string& unknown) {
  auto root = storageRoot();
  if (!root) return std::unexpected(root.error());
  const std::string dir =
      platform::join_path(platform::join_path(*root, "acme"), authorityDirName(config_.directoryUrl));
  const std::string path = platform::join_path(dir, "account.json");
  if (auto m = platform::make_dirs(dir, 0700); !m) return std::unexpected(m.error());
  // One account per authority for every process that shares the storage.
  auto lock = waitForLock(ctx, platform::join_path(dir, "account.lock"), "the ACME account", config_.times.lockPoll);
  if (!lock) return std::unexpected(lock.error());
  if (auto text = platform::read_file(path)) {
    // Another process may have registered anew already.
    if (auto stored = parseStoredAccount(*text, config_.email); stored && (unknown.empty() || stored->url != unknown))
      return std::pair{std::shared_ptr<EVP_PKEY>(stored->key.release(), EVP_PKEY_free), stored->url};
  }
  // Reached when the file is absent, unreadable, made for another email or holds the refused
  // account. The lock file stays held until the new account is written, so a waiting process then
  // finds it instead of registering a second one.
  PkeyPtr key = newKey();
  auto kid = acme_->account(&ctx, key.get(), config_.email);
  if (!kid) return std::unexpected(kid.error());
  json::Ordered doc = json::Ordered::object();
  doc["url"] = *kid;
  doc["email"] = config_.email;
  doc["key"] = privateKeyPem(key.get());
  if (auto w = platform::write_private_file(path, json::encode(doc, 2)); !w) return std::unexpected(w.error());
  return std::pair{std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free), *kid};
}

// Locks are taken in a fixed order: the name's lock file, then acmeMu_, then the account's lock
// file inside accountFor. Another order elsewhere could leave two callers waiting for each other.
std::expected<void, std::string> CertManager::obtain(const Context& ctx, const std::string& name, bool renewing) {
  auto root = storageRoot();
  if (!root) return std::unexpected(root.error());
  const std::string dir = certDir(*root, name);
  if (auto m = platform::make_dirs(dir, 0700); !m) return std::unexpected(m.error());

  // The name's lock: another process may be ordering it right now.
  auto lock = waitForLock(ctx, platform::join_path(dir, name + ".lock"), "certificate storage for " + name, config_.times.lockPoll);
  if (!lock) return std::unexpected(lock.error());

  // What the lock's previous holder stored may already do.
  if (auto stored = loadStored(name)) {
    // For a first order any usable stored certificate will do. For a renewal it must also not be
    // due, otherwise the old one would be taken again.
    if (!renewing || !due(name, *stored)) {
      publish([&](Snapshot& s) { s.certs[name] = stored; });
      return {};
    }
  }

  // Held until the function returns, so orders within this process run one after another.
  std::lock_guard acmeLock(acmeMu_);
  auto account = accountFor(ctx);
  if (!account) return std::unexpected(account.error());
  support::log_line((renewing ? "renewing certificate for " : "obtaining certificate for ") + name);
  PkeyPtr certKey = newKey();
  ChallengeHooks hooks;
  // Publishing the challenge certificate lets certificateFor answer the authority's connection
  // while the order is still running; cleanUp removes it again.
  hooks.present = [this](const std::string& n, std::shared_ptr<const CertifiedKey> c) {
    publish([&](Snapshot& s) { s.challenges[n] = std::move(c); });
  };
  hooks.cleanUp = [this](const std::string& n) { publish([&](Snapshot& s) { s.challenges.erase(n); }); };
  auto chain = acme_->obtain(&ctx, account->first.get(), account->second, name, certKey.get(), hooks);
  if (!chain && isProblemOfType(chain.error(), kAccountDoesNotExist)) {
    // The authority lost or removed the stored account: without a new one
    // every later order would fail the same way until the certificate
    // expires.
    support::log_line("the ACME account " + account->second + " is unknown to the authority; registering a new one");
    account = accountFor(ctx, account->second);
    if (!account) return std::unexpected(account.error());
    // The order is repeated just once, so an authority that refuses the new account too cannot
    // cause a loop.
    chain = acme_->obtain(&ctx, account->first.get(), account->second, name, certKey.get(), hooks);
  }
  if (!chain) return std::unexpected(chain.error());
  const std::string keyPem = privateKeyPem(certKey.get());
  // This checks that the chain parses and belongs to the new key before any stored file is
  // replaced.
  auto ck = CertifiedKey::fromPem(*chain, keyPem);
  if (!ck) return std::unexpected("acme: the issued certificate for " + name + ": " + ck.error());
  // The key first: a reader that finds the new certificate with the old key
  // rejects the pair and keeps the certificate it has.
  if (auto w = platform::write_private_file(platform::join_path(dir, name + ".key"), keyPem); !w)
    return std::unexpected(w.error());
  if (auto w = platform::write_file_atomic(platform::join_path(dir, name + ".crt"), *chain, 0644); !w)
    return std::unexpected(w.error());
  // Only reached with both files written, so what is served from here on can also be loaded after
  // a restart.
  publish([&](Snapshot& s) { s.certs[name] = *ck; });
  support::log_line("certificate obtained for " + name);
  return {};
}

std::expected<void, std::string> CertManager::manageSync(const Context& ctx, const std::vector<std::string>& names) {
  for (const auto& raw : names) {
    auto name = checkedName(raw);
    if (!name) return std::unexpected(name.error());
    {
      // The name is registered before the first attempt, so renewDue tries again later if that
      // attempt fails. For a name already listed, try_emplace keeps its retry state.
      std::lock_guard lock(managedMu_);
      managed_.try_emplace(*name);
    }
    // However many calls are made, one thread is started for this manager.
    std::call_once(renewerStarted_, [this] { renewer_ = std::thread([this] { renewalLoop(); }); });
    // Sources are tried from cheapest to dearest: memory, storage, then a new order. A certificate
    // that is valid but due is accepted here and left to the renewal thread.
    if (auto have = current(*name); have && config_.now() < have->notAfter()) continue;
    if (auto stored = loadStored(*name)) {
      publish([&](Snapshot& s) { s.certs[*name] = stored; });
      continue;
    }
    if (auto r = obtain(ctx, *name, false); !r) return r;
  }
  return {};
}

// Never places an order and does not add the name to managed_, so the renewal thread does not take
// it on. An invalid name is ignored.
void CertManager::loadFromStorage(const std::string& raw) {
  auto name = checkedName(raw);
  if (!name) return;
  if (auto have = current(*name); have && config_.now() < have->notAfter()) return;
  if (auto stored = loadStored(*name)) publish([&](Snapshot& s) { s.certs[*name] = stored; });
}

void CertManager::renewDue(const Context& ctx) {
  // The names are copied so that managedMu_ is not held during orders, which can take long. Names
  // still in their retry pause are left out.
  std::vector<std::string> names;
  {
    std::lock_guard lock(managedMu_);
    for (const auto& [n, r] : managed_)
      if (config_.now() >= r.notBefore) names.push_back(n);
  }
  for (const auto& name : names) {
    if (ctx.cancelled()) return;
    auto have = current(name);
    if (!have) {
      // Never obtained (the start-up attempt failed): a stored one from
      // another process, else a new order.
      if (auto stored = loadStored(name)) {
        publish([&](Snapshot& s) { s.certs[name] = stored; });
        continue;
      }
    } else if (!due(name, *have)) {
      continue;
    }
    auto r = obtain(ctx, name, have != nullptr);
    std::lock_guard lock(managedMu_);
    auto& state = managed_[name];
    if (r) {
      // Success clears the pause, so a later failure starts again from backoffStart.
      state = Renewal{};
      continue;
    }
    // The pause doubles up to the limit: with a start of 1 minute and a maximum of 60 it runs 1,
    // 2, 4, 8, 16, 32, 60, 60 minutes.
    state.backoff = state.backoff.count() == 0 ? config_.times.backoffStart
                                               : std::min(state.backoff * 2, config_.times.backoffMax);
    // This is the earliest time for a retry; the attempt itself waits for the first pass of
    // renewalLoop after it.
    state.notBefore = config_.now() + std::chrono::duration_cast<Clock::duration>(state.backoff);
    support::log_line("certificate renewal for " + name + " failed: " + r.error());
  }
}

// Each round sleeps first, so the first check comes one renewCheck after the start. Cancelling
// stop_ ends the sleep and with it the thread, and renewDue gets the same context so that it stops
// between names.
void CertManager::renewalLoop() {
  while (stop_.sleep_for(config_.times.renewCheck)) renewDue(stop_);
}

}  // namespace ferrovel::tls::acme
