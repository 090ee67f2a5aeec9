/*
 * Stores files meant for the current user alone and provides a lock between processes that is held
 * through an open file. A private write first goes through the atomic writer and then has its
 * access list replaced. The lock lasts as long as its FileLock object, whose destructor releases
 * it.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <aclapi.h>

#include <vector>

#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "platform/private_files.hpp"
#include "platform/windows/wide.hpp"

namespace platform {

namespace {

std::string reason(DWORD err) { return "error " + std::to_string(err); }

// Replaces the file's access list with one entry: full control for the
// current user; rules inherited from the directory are dropped.
DWORD restrictToUser(const std::string& path) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return GetLastError();
  DWORD size = 0;
  // This first call only asks for the size needed; the second one fills the buffer.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  if (!GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    const DWORD err = GetLastError();
    CloseHandle(token);
    return err;
  }
  CloseHandle(token);
  // The SID lies inside buf, so buf must stay alive until the access list has been built from it.
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  EXPLICIT_ACCESSW ea{};
  ea.grfAccessPermissions = GENERIC_ALL;
  ea.grfAccessMode = SET_ACCESS;
  ea.grfInheritance = NO_INHERITANCE;
  ea.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  ea.Trustee.TrusteeType = TRUSTEE_IS_USER;
  ea.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid);
  PACL acl = nullptr;
  DWORD err = SetEntriesInAclW(1, &ea, nullptr, &acl);
  if (err != ERROR_SUCCESS) return err;
  std::wstring wpath = widen(path);
  // The PROTECTED flag is what cuts off inheritance; without it the directory's inheritable
  // entries would be merged in again.
  err = SetNamedSecurityInfoW(wpath.data(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr, acl,
                              nullptr);
  LocalFree(acl);
  return err;
}

}  // namespace

std::optional<std::string> user_data_dir() {
  auto local = get_env("LOCALAPPDATA");
  if (!local || local->empty()) return std::nullopt;
  return *local;
}

// The access list has to be set after each write, because the atomic write puts a newly created
// file in place of the old one.
std::expected<void, std::string> write_private_file(const std::string& path, std::string_view data) {
  if (auto w = write_file_atomic(path, data, 0600); !w) return w;
  if (const DWORD err = restrictToUser(path); err != ERROR_SUCCESS)
    return std::unexpected("chmod " + path + ": " + reason(err));
  return {};
}

FileLock::~FileLock() {
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  OVERLAPPED ov{};
  // The range must match the one locked in tryAcquire: one byte at offset 0.
  UnlockFileEx(h, 0, 1, 0, &ov);
  CloseHandle(h);
}

// Has three outcomes: an error when the file cannot be opened, a null pointer when the lock cannot
// be taken, and otherwise the owner of the lock. It does not wait. The file is created if needed
// and stays behind after release.
std::expected<std::unique_ptr<FileLock>, std::string> FileLock::tryAcquire(const std::string& path) {
  // Sharing lets a second process open the file too, so that contention shows up at the lock and
  // not as an open error.
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected("open " + path + ": " + reason(GetLastError()));
  OVERLAPPED ov{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    CloseHandle(h);
    return std::unique_ptr<FileLock>();
  }
  return std::unique_ptr<FileLock>(new FileLock(reinterpret_cast<std::intptr_t>(h)));
}

}  // namespace platform
