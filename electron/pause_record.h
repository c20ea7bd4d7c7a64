#pragma once
// The Electron edition's pause, kept on protected disk while it is held: written before each
// change the pause makes, so that a run ended at any moment (a forced end, a power cut) leaves
// what there is to give back, for the next run to adopt and for the give-back at boot. Only
// SYSTEM and Administrators may read or change it.

#include <optional>
#include <string>

#include "electron/electron_edition.h"

namespace tavelora {

// "electron-pausa10.json" in the machine's data folder, which outlives a failed installation.
[[nodiscard]] std::wstring KeptPausePath(const std::wstring& dataFolder);

// The kept record; nothing when there is none, or when it cannot be read or understood (a
// record that cannot be believed gives back nothing rather than something wrong).
[[nodiscard]] std::optional<ElectronPause> ReadKeptPause(const std::wstring& path);

// Replaces the kept record whole. Throws the private file messages.
void KeepPause(const std::wstring& path, const ElectronPause& pause);

// Deletes the kept record; a missing one is no failure. False when it stays.
bool ForgetKeptPause(const std::wstring& path) noexcept;

}  // namespace tavelora
