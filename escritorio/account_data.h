#pragma once
// Erasing what the agent keeps in each Windows account ("visor" and "cuenta17.dat" in the
// account's "TaveloraNativo" data folder) when an uninstall is asked to wipe the identity.

#include <string>
#include <vector>

#include "comun/progress_sink.h"

namespace tavelora {

// The running account's data folder first, then every profile's, each once; service accounts
// and unusable profiles are left out. Never throws for a missing or unreadable account.
[[nodiscard]] std::vector<std::wstring> AccountDataFolders();

// Appends the normalized path unless it is refused or already listed (ASCII case ignored).
void AddFolderOnce(std::vector<std::wstring>& folders, const std::wstring& path);

// Erases "visor" and "cuenta17.dat" inside each existing folder, never outside it, and logs one
// summary line. Never throws for what it cannot delete: that is counted and reported.
void WipeAccountData(const std::vector<std::wstring>& folders, const ProgressSink& sink);

}  // namespace tavelora
