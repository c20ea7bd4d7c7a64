#pragma once
// The folders of the Windows account that runs the installer, as far as an elevated program may
// delete or rewrite in them: the profile folder the machine records for the account, and the
// account's shell folders only where they lie inside it.

#include <windows.h>

#include <string>

namespace tavelora {

// The ProfileImagePath of one profile-list entry (the subkey of `profiles` named `subkey`),
// expanded; empty when it cannot be read or expanded within MAX_PATH.
[[nodiscard]] std::wstring StoredProfileFolder(HKEY profiles, const std::wstring& subkey);

// The ProfileImagePath the machine's profile list holds for the user of the process token,
// expanded and normalized; empty when it cannot be read.
[[nodiscard]] std::wstring OwnProfileFolder();

// ShellFolderPath(csidl) when it lies strictly inside OwnProfileFolder(); empty otherwise (also
// when either is unknown). The account's own settings name these folders and may point them
// anywhere, a system folder included.
[[nodiscard]] std::wstring OwnAccountFolder(int csidl);

}  // namespace tavelora
