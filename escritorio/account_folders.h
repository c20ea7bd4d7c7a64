#pragma once
// The folders of the Windows account that runs the installer, as far as an elevated program may
// delete or rewrite in them: the profile folder the machine records for the account, and the
// account's shell folders only where they lie inside it.

#include <windows.h>

#include <string>

#include "comun/installation_account.h"

namespace tavelora {

// The ProfileImagePath the machine's profile list holds for the user of the process token,
// expanded and normalized; empty when it cannot be read.
[[nodiscard]] std::wstring OwnProfileFolder();

// ShellFolderPath(csidl) when it lies strictly inside OwnProfileFolder(); empty otherwise (also
// when either is unknown). The account's own settings name these folders and may point them
// anywhere, a system folder included.
[[nodiscard]] std::wstring OwnAccountFolder(int csidl);

}  // namespace tavelora
