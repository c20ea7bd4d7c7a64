#pragma once
// The Electron edition's pieces that belong to the installation's account (the person signed in
// to the installer's session, not the installer's token): its
// per-account program folder and Uninstall entry go, its Start-menu shortcut goes (the native
// edition has one for all users), and its desktop and pinned shortcuts, and its shortcut on the
// public desktop, are rewritten to start the native agent. COM must be initialised on the calling
// thread.

#include <string>

#include "comun/installation_account.h"
#include "comun/progress_sink.h"

namespace tavelora {

// Logs what it did with the prefix "electron: "; never throws for a missing or unreadable piece.
// Without an account only the processes and the public desktop's shortcut are handled.
void RetireElectronForThisAccount(const std::wstring& agentCopy, const InstallationAccount& account,
                                  const ProgressSink& sink);

// The shortcut's stored target with environment references expanded; empty when unreadable.
[[nodiscard]] std::wstring ReadShortcutTarget(const std::wstring& linkPath);

// Points the shortcut at agentCopy (no arguments, its folder, its icon, the product's model
// ID), keeping every other field; whether the file was saved.
[[nodiscard]] bool RetargetShortcut(const std::wstring& linkPath, const std::wstring& agentCopy);

}  // namespace tavelora
