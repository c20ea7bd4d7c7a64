#pragma once
// What wWinMain does, apart from the process boundary, so that tests can drive it.

#include <windows.h>

#include "base/manejadores.h"
#include "comun/install_options.h"
#include "instalador/ventana.h"

namespace tavelora {

// Opens the running installer's file by its path so that, while the handle is held, nobody can
// rename, delete or overwrite it; an empty handle when it cannot be opened.
[[nodiscard]] UniqueHandle OpenOwnExecutable(const std::wstring& path);

// Asks the two uninstall questions. Returns false when the user declines the first one;
// sets wipeIdentity when the second is answered Yes (it is not asked when already set).
[[nodiscard]] bool ConfirmUninstall(InstallOptions& options);

// Steps 2 to 9 of the run inside the outermost handler; returns the exit code (0, 1 or 170).
// Never throws.
[[nodiscard]] int RunInstaller(Ventana& ventana, int argumentCount,
                               const wchar_t* const* arguments);

// Frees the window's fonts and icon; safe to call on any path.
void ReleaseWindowResources(Ventana& ventana) noexcept;

}  // namespace tavelora
