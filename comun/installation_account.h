#pragma once
// Whose installation this is. An elevated installer's token is often not the person the
// installation is for: a technician types an administrator's credentials at the elevation
// prompt of a standard user's session, or a management tool runs it as LocalSystem. The
// installation's account is therefore the user signed in to the session the installer was
// started in, found through the session and never through the token; in session 0 (services),
// the user of the active console session when one is signed in; otherwise none.

#include <windows.h>

#include <cstdint>
#include <string>

namespace tavelora {

struct InstallationAccount {
  std::wstring sid;             // string SID; empty when no account was found
  std::wstring name;            // the user name the session gives
  std::wstring domain;          // the session's domain (the computer for a local account)
  std::uint32_t sessionId = 0;  // the session the account is signed in to
  bool inSessionZero = false;   // the installer itself runs in session 0
  // ProfileImagePath of the account's profile-list entry, expanded and normalized; empty when
  // the machine records none.
  std::wstring profileFolder;

  [[nodiscard]] bool Found() const { return !sid.empty(); }
};

// Never throws: every failure on the way answers fewer fields (no SID: no account).
[[nodiscard]] InstallationAccount FindInstallationAccount() noexcept;

// Whether the installer's own process runs in session 0; false when that cannot be told.
[[nodiscard]] bool RunsInSessionZero() noexcept;

// The ProfileImagePath of one profile-list entry (the subkey of `profiles` named `subkey`),
// expanded; empty when it cannot be read or expanded within MAX_PATH.
[[nodiscard]] std::wstring StoredProfileFolder(HKEY profiles, const std::wstring& subkey);

// One of the account's shell folders (CSIDL_APPDATA, CSIDL_LOCAL_APPDATA,
// CSIDL_DESKTOPDIRECTORY, CSIDL_PROGRAMS) as its own hive names it (its "User Shell Folders",
// %USERPROFILE% being its profile folder), or the folder's default place in the profile when the
// hive does not name it. Empty unless the folder lies strictly inside the profile folder: the
// account's own settings may point a folder anywhere, a system folder included.
[[nodiscard]] std::wstring AccountShellFolder(const InstallationAccount& account, int csidl);

// "<SID>\<subkey>": the key under HKEY_USERS that is the account's HKEY_CURRENT_USER key, present
// while the account is signed in.
[[nodiscard]] std::wstring AccountHiveKey(const InstallationAccount& account,
                                          const std::wstring& subkey);

// For the log: "<domain>\<name> (<SID>)", or "ninguna".
[[nodiscard]] std::string DescribeInstallationAccount(const InstallationAccount& account);

}  // namespace tavelora
