#pragma once
// The give-back of a paused Electron edition at boot. A pause is kept on disk while it is held
// (electron/pause_record.h); a run ended while it holds one (a power cut, a forced end) would
// leave the machine with the Electron edition disabled and the native one absent or half-made,
// reachable by neither. So before the pause begins, a copy of this installer is put in the
// machine's protected data folder and a task is registered that runs it as SYSTEM at boot with
// "--devolver-electron": it gives the edition back unless the native installation is complete.
// The run that ends the pause (the removal for good, or a whole give-back) deletes both.
// The Electron edition's Start-menu shortcut, which the native one overwrites, is kept beside
// them, so that a give-back after such an end brings it back too.

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "comun/install_options.h"
#include "archivos/held_files.h"
#include "comun/progress_sink.h"

namespace tavelora {

// Copies the installer from the file this run holds into the data folder and registers the boot
// task for it. Throws "No se pudo preparar la devolución de la Electron al arrancar." (nothing is
// paused then).
void PrepareBootGiveBack(const InstallerPaths& paths, HANDLE ownExecutableFile);

// The largest shortcut that is kept whole.
inline constexpr std::uint32_t kLargestShortcut = 1 << 20;

// Keeps the Electron edition's Start-menu shortcut (its bytes) in the protected data folder for
// as long as the pause holds. Throws SaveFile's messages.
void KeepStartMenuShortcut(const InstallerPaths& paths, const std::vector<std::uint8_t>& bytes);

// The kept shortcut; empty when none is kept or it cannot be read.
[[nodiscard]] std::vector<std::uint8_t> ReadKeptStartMenuShortcut(const InstallerPaths& paths);

// Deletes the boot task, the kept shortcut and the copy, waiting out a copy that a scanner holds
// for a moment (and saying so through `log`); what cannot go now is harmless (the task finds no
// kept pause and does nothing). Never throws.
void DropBootGiveBack(const InstallerPaths& paths, const HeldFileLog& log) noexcept;

// What the boot task runs: when a pause is kept and the native installation is not complete, the
// Electron edition is given back as the kept record says, and the record goes once it was given
// back whole. The task goes either way. COM must be initialised on the calling thread.
// The kept shortcut goes back to the Start menu with it.
void GiveBackElectronAtBoot(const ServiceLocation& location, const InstallerPaths& paths,
                            const ProgressSink& sink);

}  // namespace tavelora
