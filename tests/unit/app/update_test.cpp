#include "app/update.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include "unit/support/loopback_http.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(Update, TrackWords) {
  struct Case { const char* word; std::optional<std::string> track; };
  for (const Case& c : {Case{"latest", "available"}, Case{"available", "available"}, Case{"beta", "beta"},
                        Case{"stable", std::nullopt}, Case{"Beta", std::nullopt}, Case{"", std::nullopt}}) {
    EXPECT_EQ(app::updateTrack(c.word), c.track) << c.word;
  }
}

TEST(Update, ConsentAnswers) {
  for (const char* yes : {"y", "Y", "yes", " yes ", "YES", "\tYeS\r"}) EXPECT_TRUE(app::isConsent(yes)) << yes;
  for (const char* no : {"", "n", "no", "yep", "y e s", "ye", " "}) EXPECT_FALSE(app::isConsent(no)) << no;
}

TEST(Update, AnswerLineReadsOneLineAndSeesEndOfInput) {
  struct Case { std::string input; std::optional<std::string> first, second; };
  for (const Case& c : {Case{"", std::nullopt, std::nullopt}, Case{"\n", "", std::nullopt},
                        Case{"yes\nno\n", "yes", "no"}, Case{"YES", "YES", std::nullopt}}) {
    std::FILE* f = std::tmpfile();
    std::fwrite(c.input.data(), 1, c.input.size(), f);
    std::rewind(f);
    EXPECT_EQ(app::readAnswerLine(f), c.first) << c.input;
    EXPECT_EQ(app::readAnswerLine(f), c.second) << c.input;
    std::fclose(f);
  }
}

TEST(Update, ResolveUpdateURL) {
  const std::string base = "https://ctl.example.com:8443";
  struct Case { const char* download; const char* result; const char* error; };
  const Case cases[] = {
      {"", "https://ctl.example.com:8443/client/ferrovel-windows-amd64.exe", nullptr},
      {"/dl/v2/ferrovel.exe", "https://ctl.example.com:8443/dl/v2/ferrovel.exe", nullptr},
      {"https://ctl.example.com:8443/x.exe", "https://ctl.example.com:8443/x.exe", nullptr},
      {"HTTPS://CTL.Example.COM:8443/x.exe", "HTTPS://CTL.Example.COM:8443/x.exe", nullptr},
      {"https://user@ctl.example.com:8443/x.exe?a=b#f", "https://user@ctl.example.com:8443/x.exe?a=b#f", nullptr},
      {"https://evil.example.com:8443/x.exe", nullptr,
       "refusing update from evil.example.com:8443: it is not the configured server ctl.example.com:8443"},
      {"https://ctl.example.com/x.exe", nullptr,
       "refusing update from ctl.example.com: it is not the configured server ctl.example.com:8443"},
      {"https://ctl.example.com:9443/x.exe", nullptr,
       "refusing update from ctl.example.com:9443: it is not the configured server ctl.example.com:8443"},
      {"http://ctl.example.com:8443/x.exe", nullptr,
       "refusing update from ctl.example.com:8443: it is not the configured server ctl.example.com:8443"},
      {"//ctl.example.com:8443/x.exe", nullptr,
       "refusing update from ctl.example.com:8443: it is not the configured server ctl.example.com:8443"},
      {"//evil.example.com/x.exe", nullptr,
       "refusing update from evil.example.com: it is not the configured server ctl.example.com:8443"},
      {"x.exe", nullptr, "refusing update from : it is not the configured server ctl.example.com:8443"},
      {"https://evil.example.com@ctl.example.com:8443/x", "https://evil.example.com@ctl.example.com:8443/x", nullptr},
      {"https://ctl.example.com:8443@evil.example.com/x", nullptr,
       "refusing update from evil.example.com: it is not the configured server ctl.example.com:8443"},
      {"https://ctl.example.com:84x3/x", nullptr,
       "invalid update URL \"https://ctl.example.com:84x3/x\": parse \"https://ctl.example.com:84x3/x\": "
       "invalid port \":84x3\" after host"},
      {":x", nullptr, "invalid update URL \":x\": parse \":x\": missing protocol scheme"},
      {"a:b/c", nullptr, "refusing update from : it is not the configured server ctl.example.com:8443"},
      {"ab/c:d", nullptr, "refusing update from : it is not the configured server ctl.example.com:8443"},
      {"c:d/x", nullptr, "refusing update from : it is not the configured server ctl.example.com:8443"},
      {"1c:d/x", nullptr,
       "invalid update URL \"1c:d/x\": parse \"1c:d/x\": first path segment in URL cannot contain colon"},
      {"https://ctl.example.com:8443/a\nb", nullptr,
       "invalid update URL \"https://ctl.example.com:8443/a\\nb\": parse \"https://ctl.example.com:8443/a\\nb\": "
       "net/url: invalid control character in URL"},
      {"https://ctl.example.com:8443/%zz", nullptr,
       "invalid update URL \"https://ctl.example.com:8443/%zz\": parse \"https://ctl.example.com:8443/%zz\": "
       "invalid URL escape \"%zz\""},
      {"https://ctl example.com/x", nullptr,
       "invalid update URL \"https://ctl example.com/x\": parse \"https://ctl example.com/x\": "
       "invalid character \" \" in host name"},
  };
  for (const Case& c : cases) {
    auto r = app::resolveUpdateURL(base, c.download);
    if (c.result) {
      ASSERT_TRUE(r) << c.download << ": " << r.error();
      EXPECT_EQ(*r, c.result);
    } else {
      ASSERT_FALSE(r) << c.download << " -> " << *r;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  auto bad = app::resolveUpdateURL("https://ctl:x", "https://ctl:x/a");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid update URL \"https://ctl:x/a\": parse \"https://ctl:x/a\": invalid port \":x\" after host");
  auto badBase = app::resolveUpdateURL("https://ctl:x", "https://ctl:1/a");
  ASSERT_FALSE(badBase);
  EXPECT_EQ(badBase.error(), "invalid server URL \"https://ctl:x\": parse \"https://ctl:x\": invalid port \":x\" after host");
}

namespace {

// Serves bodies of a given size from /N (content-length) and /chunked/N.
testhttp::Server sizedServer() {
  return testhttp::Server([](const testhttp::Request& r, testhttp::Conn& c) {
    if (r.target.starts_with("/chunked/")) {
      std::size_t n = std::stoul(r.target.substr(9));
      std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
      if (!c.write(head)) return;
      const std::string piece(4096, 'z');
      for (std::size_t sent = 0; sent < n;) {
        std::size_t k = std::min(piece.size(), n - sent);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", k);
        if (!c.write(size + piece.substr(0, k) + "\r\n")) return;
        sent += k;
      }
      c.write("0\r\n\r\n");
      return;
    }
    if (r.target == "/missing") {
      c.write(testhttp::Server::reply(404, "404 page not found\n"));
      return;
    }
    c.write(testhttp::Server::reply(200, std::string(std::stoul(r.target.substr(1)), 'a')));
  });
}

}  // namespace

TEST(Update, FetchLimitedAcceptsTheLimitAndRefusesOneByteMore) {
  auto srv = sizedServer();
  ferrovel::HttpSettings settings;
  settings.follow_redirects = true;
  ferrovel::HttpClient client(settings);
  const std::size_t limit = 1000;
  struct Case { std::string path; bool ok; };
  for (const Case& c : {Case{"/0", true}, Case{"/999", true}, Case{"/1000", true}, Case{"/1001", false},
                        Case{"/chunked/1000", true}, Case{"/chunked/1001", false}, Case{"/chunked/5000000", false}}) {
    const std::string url = srv.url(c.path);
    auto r = app::fetchLimited(client, url, limit);
    if (c.ok) {
      ASSERT_TRUE(r) << c.path << ": " << r.error();
      EXPECT_EQ(r->size(), std::stoul(c.path.substr(c.path.rfind('/') + 1)));
      EXPECT_LE(r->capacity(), limit + 1) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error(), url + " is larger than expected");
    }
  }
  auto missing = app::fetchLimited(client, srv.url("/missing"), limit);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "HTTP 404 for " + srv.url("/missing"));
}

TEST(Update, DownloadFetchesSignatureFirstAndStopsWhenItFails) {
  auto srv = testhttp::Server([](const testhttp::Request& r, testhttp::Conn& c) {
    if (r.target == "/ok.exe.sig") return (void)c.write(testhttp::Server::reply(200, "SIG"));
    if (r.target == "/ok.exe") return (void)c.write(testhttp::Server::reply(200, "EXE"));
    c.write(testhttp::Server::reply(404, "no\n"));
  });
  auto ok = app::downloadSignedUpdate(srv.url("/ok.exe"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->signature, "SIG");
  EXPECT_EQ(ok->executable, "EXE");

  auto bad = app::downloadSignedUpdate(srv.url("/gone.exe"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "could not fetch the update's signature: HTTP 404 for " + srv.url("/gone.exe.sig"));
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/ok.exe.sig");
  EXPECT_EQ(reqs[1].target, "/ok.exe");
  EXPECT_EQ(reqs[2].target, "/gone.exe.sig");

  auto big = app::downloadSignedUpdate(srv.url("/ok.exe"), 2, 100);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "could not fetch the update's signature: " + srv.url("/ok.exe.sig") + " is larger than expected");
}

// A server that stops sending in the middle ends the download after the
// stall time; one that is slow but keeps sending is waited for.
TEST(UpdateDownload, StallEndsItButSlownessDoesNot) {
  using namespace std::chrono_literals;
  auto srv = testhttp::Server([](const testhttp::Request& r, testhttp::Conn& c) {
    if (r.target.ends_with(".sig")) return (void)c.write(testhttp::Server::reply(200, "SIG"));
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
    if (r.target == "/stops.exe") {
      c.write("EXE");
      std::this_thread::sleep_for(12s);  // silent, connection open
      c.close();
      return;
    }
    for (char ch : std::string("SLOW-BYTES")) {  // 10 bytes over about 2.5 s
      c.write(std::string(1, ch));
      std::this_thread::sleep_for(250ms);
    }
  });
  auto stalled = app::downloadSignedUpdate(srv.url("/stops.exe"), 100, 100, 1s);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error(), "Get \"" + srv.url("/stops.exe") + "\": stalled: no data for 1s");

  auto slow = app::downloadSignedUpdate(srv.url("/slow.exe"), 100, 100, 1s);
  ASSERT_TRUE(slow) << slow.error();
  EXPECT_EQ(slow->executable, "SLOW-BYTES");
}

namespace {

struct Recorder {
  std::vector<std::string> events;
  std::string out, err;
};

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Steps that record what happens, on real files under dir, with the given
// download and verification results.
app::UpdateSteps recordingSteps(Recorder& rec, const fs::path& dir, bool running = false) {
  app::UpdateSteps s = app::defaultUpdateSteps();
  s.installPath = (dir / "ferrovel" / "ferrovel.exe").string();
  s.pid = 4321;
  s.pauseUnit = 1ms;
  s.download = [&rec](const std::string& url) -> std::expected<app::SignedUpdate, std::string> {
    rec.events.push_back("download " + url);
    return app::SignedUpdate{"NEW", "SIG"};
  };
  s.verify = [&rec](const app::SignedUpdate&, bool reinstall) -> std::expected<void, std::string> {
    rec.events.push_back(std::string("verify ") + (reinstall ? "reinstall" : "upgrade"));
    return {};
  };
  s.serviceRunning = [&rec, running] {
    rec.events.push_back("status");
    return running;
  };
  s.serviceControl = [&rec](std::string_view action) { rec.events.push_back("service " + std::string(action)); };
  s.run = [&rec](std::string_view program, const std::vector<std::string>& args, bool show) {
    std::string e = "run " + std::string(program);
    for (auto& a : args) e += " [" + a + "]";
    if (show) e += " (shown)";
    rec.events.push_back(e);
    return std::string();
  };
  s.sleep = [&rec](std::chrono::milliseconds d) { rec.events.push_back("sleep " + std::to_string(d.count())); };
  auto remove = s.remove;
  s.remove = [&rec, remove](const std::string& p) {
    rec.events.push_back("remove " + fs::path(p).filename().string());
    return remove(p);
  };
  auto rename = s.rename;
  s.rename = [&rec, rename](const std::string& a, const std::string& b) {
    rec.events.push_back("rename " + fs::path(a).filename().string() + " " + fs::path(b).filename().string());
    return rename(a, b);
  };
  s.spinner = [&rec](std::string msg) {
    rec.events.push_back("spin " + msg);
    return std::function<void()>([&rec] { rec.events.push_back("spin stop"); });
  };
  s.out = [&rec](std::string_view t) { rec.out += t; };
  s.err = [&rec](std::string_view t) { rec.err += t; };
  return s;
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::random_device rd;
    path = fs::temp_directory_path() / ("ferrovel-update-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

TEST(Update, InstallRunsTheStepsInOrder) {
  for (bool running : {false, true}) {
    TempDir tmp;
    Recorder rec;
    auto steps = recordingSteps(rec, tmp.path, running);
    fs::create_directories(tmp.path / "ferrovel");
    std::ofstream(tmp.path / "ferrovel" / "ferrovel.exe") << "OLD";
    auto r = app::installUpdate(steps, "127.0.0.1:8443", "", "1.2.0", false);
    ASSERT_TRUE(r) << r.error();
    std::vector<std::string> want = {
        "spin Downloading v1.2.0...",
        "download https://127.0.0.1:8443/client/ferrovel-windows-amd64.exe",
        "spin stop",
        "verify upgrade",
        "status"};
    if (running) want.insert(want.end(), {"service stop", "sleep 2"});
    want.insert(want.end(), {"run taskkill [/F] [/IM] [ferrovel.exe] [/FI] [PID ne 4321]", "sleep 1",
                             "run cmd [/C] [scoop update && scoop update ferrovel] (shown)", "remove ferrovel.exe",
                             "rename ferrovel.exe.update ferrovel.exe"});
    if (running) want.push_back("service restart");
    EXPECT_EQ(rec.events, want);
    EXPECT_EQ(rec.out, std::string(running ? "Stopping service...\n" : "") +
                           "Running: scoop update && scoop update ferrovel\nUpdated to v1.2.0\n" +
                           (running ? "Restarting service...\n" : ""));
    EXPECT_EQ(rec.err, "");
    EXPECT_EQ(slurp(tmp.path / "ferrovel" / "ferrovel.exe"), "NEW");
    EXPECT_FALSE(fs::exists(tmp.path / "ferrovel" / "ferrovel.exe.update"));
    EXPECT_EQ(fs::status(tmp.path / "ferrovel" / "ferrovel.exe").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
  }
}

TEST(Update, NothingOnDiskChangesBeforeVerificationPasses) {
  struct Case { const char* name; const char* downloadURL; bool downloadFails; bool verifyFails; const char* error; };
  const Case cases[] = {
      {"foreign URL", "https://evil.example.com/x.exe", false, false,
       "refusing update from evil.example.com: it is not the configured server 127.0.0.1:8443"},
      {"download", "", true, false, "Failed to download update: HTTP 404 for X"},
      {"verify", "", false, true, "Update rejected, nothing was changed: downloaded update does not match its signature (hash mismatch)"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    Recorder rec;
    auto steps = recordingSteps(rec, tmp.path, true);
    if (c.downloadFails) {
      steps.download = [](const std::string&) -> std::expected<app::SignedUpdate, std::string> {
        return std::unexpected(std::string("HTTP 404 for X"));
      };
    }
    if (c.verifyFails) {
      steps.verify = [](const app::SignedUpdate&, bool) -> std::expected<void, std::string> {
        return std::unexpected(std::string("downloaded update does not match its signature (hash mismatch)"));
      };
    }
    auto r = app::installUpdate(steps, "127.0.0.1:8443", c.downloadURL, "1.2.0", false);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    for (auto& e : rec.events) {
      EXPECT_TRUE(e.starts_with("spin") || e.starts_with("download") || e.starts_with("verify")) << c.name << ": " << e;
    }
    // At most the empty installation directory.
    for (auto& entry : fs::recursive_directory_iterator(tmp.path)) {
      EXPECT_TRUE(entry.is_directory()) << c.name << ": " << entry.path();
    }
  }
}

TEST(Update, StagingWriteFailureRemovesTheStagingFile) {
  TempDir tmp;
  Recorder rec;
  auto steps = recordingSteps(rec, tmp.path);
  steps.writeExecutable = [](const std::string& p, const std::string&) {
    std::ofstream(p) << "partial";
    return "write " + p + ": no space left on device";
  };
  auto r = app::installUpdate(steps, "http://h", "", "1.2.0", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to write update: write " + steps.installPath + ".update: no space left on device");
  EXPECT_FALSE(fs::exists(steps.installPath + ".update"));
  EXPECT_EQ(rec.events.back(), "remove ferrovel.exe.update");
}

TEST(Update, ScoopFailureWarnsAndStillReplaces) {
  TempDir tmp;
  Recorder rec;
  auto steps = recordingSteps(rec, tmp.path);
  steps.run = [](std::string_view program, const std::vector<std::string>&, bool) {
    return program == "cmd" ? std::string("exit status 9009") : std::string();
  };
  ASSERT_TRUE(app::installUpdate(steps, "http://h", "", "1.2.0", false));
  EXPECT_EQ(rec.err, "warning: scoop update failed (exit status 9009); updating the service binary anyway.\n");
  EXPECT_EQ(slurp(steps.installPath), "NEW");
}

TEST(Update, LockedInstalledFileFailsAfterFiveAttempts) {
  // kept: the installed file stays (it cannot be removed), so the staging
  // file goes. mend: the installed file was removed but the new one cannot be
  // moved in, so the staging file stays and the user is told where it is.
  for (bool removable : {false, true}) {
    TempDir tmp;
    Recorder rec;
    auto steps = recordingSteps(rec, tmp.path, true);
    fs::create_directories(tmp.path / "ferrovel");
    std::ofstream(steps.installPath) << "OLD";
    const auto realRemove = app::defaultUpdateSteps().remove;
    steps.remove = [&, realRemove](const std::string& p) {
      rec.events.push_back("remove " + fs::path(p).filename().string());
      if (p == steps.installPath && !removable) return std::string("remove: access is denied");
      return realRemove(p);
    };
    steps.rename = [&rec](const std::string&, const std::string&) {
      rec.events.push_back("rename");
      return std::string("rename: access is denied");
    };
    auto r = app::installUpdate(steps, "http://h", "", "1.2.0", false);
    ASSERT_FALSE(r);
    std::vector<std::string> tail;
    for (auto it = std::find(rec.events.begin(), rec.events.end(), "remove ferrovel.exe"); it != rec.events.end(); ++it) {
      tail.push_back(*it);
    }
    std::vector<std::string> want;
    for (int n = 1; n <= 5; ++n) {
      // A file that cannot be removed is first tried to be moved aside.
      want.push_back("remove ferrovel.exe");
      if (!removable) want.push_back("rename");
      want.insert(want.end(), {"rename", "sleep " + std::to_string(n)});
    }
    if (!removable) want.push_back("remove ferrovel.exe.update");
    EXPECT_EQ(tail, want) << removable;
    EXPECT_EQ(std::count(rec.events.begin(), rec.events.end(), "service restart"), 0);
    EXPECT_EQ(rec.out.find("Updated to"), std::string::npos);
    const std::string staging = steps.installPath + ".update";
    if (!removable) {
      EXPECT_EQ(r.error(), "Failed to replace binary. Try running as Administrator.");
      EXPECT_EQ(slurp(steps.installPath), "OLD");
      EXPECT_FALSE(fs::exists(staging));
    } else {
      EXPECT_EQ(r.error(), "Failed to replace binary. Try running as Administrator.\n"
                           "The old executable was already removed; the new version is kept at " + staging +
                           ".\nMove it to " + steps.installPath + " to finish the update, for example:\n  mv -f \"" +
                           staging + "\" \"" + steps.installPath + "\"");
      EXPECT_FALSE(fs::exists(steps.installPath));
      EXPECT_EQ(slurp(staging), "NEW");
    }
  }
}

// Windows refuses to delete the image of a running program, which the
// installed copy is when `upgrade` runs through the PATH command, but lets it
// be renamed. The stand-in here is an installed path that the real file
// operations cannot remove but can rename (a directory with content).
TEST(Update, RunningInstalledCopyIsMovedAsideAndRemovedOnALaterStart) {
  TempDir tmp;
  Recorder rec;
  auto steps = recordingSteps(rec, tmp.path, true);
  const std::string aside = steps.installPath + ".old";
  fs::create_directories(fs::path(steps.installPath) / "image");
  std::ofstream(fs::path(steps.installPath) / "image" / "code") << "OLD";
  auto r = app::installUpdate(steps, "http://h", "", "1.2.0", false);
  ASSERT_TRUE(r) << r.error();
  const std::vector<std::string> tail(rec.events.end() - 4, rec.events.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"remove ferrovel.exe", "rename ferrovel.exe ferrovel.exe.old",
                                            "rename ferrovel.exe.update ferrovel.exe", "service restart"}));
  EXPECT_EQ(rec.out, "Stopping service...\nRunning: scoop update && scoop update ferrovel\nUpdated to v1.2.0\n"
                     "Restarting service...\n");
  EXPECT_EQ(rec.err, "");
  EXPECT_EQ(slurp(steps.installPath), "NEW");
  EXPECT_FALSE(fs::exists(steps.installPath + ".update"));
  EXPECT_EQ(slurp(fs::path(aside) / "image" / "code"), "OLD");

  // A later start removes the old copy once it can (here: once it is empty,
  // as the old image is once its process has ended).
  app::removeReplacedExecutable(steps.installPath);
  EXPECT_TRUE(fs::exists(aside)) << "still in use";
  fs::remove(fs::path(aside) / "image" / "code");
  fs::remove(fs::path(aside) / "image");
  app::removeReplacedExecutable(steps.installPath);
  EXPECT_FALSE(fs::exists(aside));
  EXPECT_EQ(slurp(steps.installPath), "NEW");
  app::removeReplacedExecutable(steps.installPath);  // nothing to do
}

// Moved aside, but the new copy cannot take the name: the old copy returns
// to its name after every attempt, so the installed program stays in place.
TEST(Update, MovedAsideCopyReturnsWhenTheNewOneCannotTakeItsPlace) {
  TempDir tmp;
  Recorder rec;
  auto steps = recordingSteps(rec, tmp.path, true);
  fs::create_directories(tmp.path / "ferrovel");
  std::ofstream(steps.installPath) << "OLD";
  const auto realRename = app::defaultUpdateSteps().rename;
  steps.remove = [&rec](const std::string& p) {
    rec.events.push_back("remove " + fs::path(p).filename().string());
    return "remove " + p + ": Access is denied.";
  };
  steps.rename = [&rec, realRename](const std::string& a, const std::string& b) {
    rec.events.push_back("rename " + fs::path(a).filename().string() + " " + fs::path(b).filename().string());
    if (a.ends_with(".update")) return "rename " + a + " " + b + ": Access is denied.";
    return realRename(a, b);
  };
  auto r = app::installUpdate(steps, "http://h", "", "1.2.0", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to replace binary. Try running as Administrator.");
  std::vector<std::string> want;
  for (int n = 1; n <= 5; ++n) {
    want.insert(want.end(), {"remove ferrovel.exe", "rename ferrovel.exe ferrovel.exe.old",
                             "rename ferrovel.exe.update ferrovel.exe", "rename ferrovel.exe.old ferrovel.exe",
                             "sleep " + std::to_string(n)});
  }
  want.push_back("remove ferrovel.exe.update");
  const std::vector<std::string> tail(std::find(rec.events.begin(), rec.events.end(), "remove ferrovel.exe"),
                                      rec.events.end());
  EXPECT_EQ(tail, want);
  EXPECT_EQ(slurp(steps.installPath), "OLD");
  EXPECT_FALSE(fs::exists(steps.installPath + ".old"));
}

TEST(Update, BuildWithoutReleaseKeysRefusesEveryUpdate) {
  auto r = app::verifyUpdate("EXE", "ferrovel-update-v1\nname: x\nversion: 9.9.9\nsha256: 00\nsig: AAAA\n", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no update public keys configured");
}
