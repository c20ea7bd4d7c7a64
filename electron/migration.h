#pragma once
// Bringing the Electron edition's identity and saved data into the native data folder: the
// identity checked to belong to this machine, the known callers merged, the access password's
// verifier and the connection history copied when the native edition has none, and a marker that
// makes it happen once. The Electron edition's files are only ever read.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "comun/installation_account.h"
#include "comun/progress_sink.h"

namespace tavelora {

struct ElectronDataFolders {
  std::wstring machineFolder;                // identity, callers and entries
  std::vector<std::wstring> accountFolders;  // where the installation account's password may be
  // No installation account was found (a deployment before anyone signed in). Any standard user
  // can write a password file in their own profile, so none is chosen among them: the password
  // waits for a later run that finds the account, and these profiles, which hold one, are only
  // named in the log.
  bool noAccount = false;
  std::vector<std::wstring> profilesWithPassword;
};

struct MigrationResult {
  bool hadIdentity = false;  // the Electron identity was processed in this run
  bool alreadyDone = false;  // the marker existed
  std::string id;            // UTF-8: the Electron ID, or the marker's when already done
  std::vector<std::string> brought;
  std::vector<std::string> notBrought;
};

// The machine's GUID from the 64-bit registry, lower case in the ASCII range; empty when it
// cannot be read.
[[nodiscard]] std::string ReadMachineGuid();

// The Electron edition's machine-wide folder and the installation account's password folders.
[[nodiscard]] ElectronDataFolders FindElectronDataFolders(const InstallationAccount& account);

// A migration that ran without an installation account left the password for later: with the
// account found now, the password is brought over from its folders (when the native edition
// still has none) and the marker says so. Whether anything was pending. Throws the private-file
// messages of the marker's read and write.
bool MigratePendingPassword(const ElectronDataFolders& folders, const std::wstring& dataFolder,
                            const ProgressSink& sink);

// Runs the migration once (the marker "migracion21.json" in dataFolder says it ran). Throws
// "La identidad de la Electron no se puede leer.", "La identidad de la Electron no es válida.",
// "La identidad de la Electron está incompleta.", "La identidad de la Electron es de otra máquina
// (un disco o una imagen copiados).", "Ya hay una identidad nativa apartada; no se sustituye otra
// vez.", and the private-file messages of the identity and marker writes. Every other failure is
// a label of the result.
[[nodiscard]] MigrationResult MigrateFromElectron(const ElectronDataFolders& folders,
                                                  const std::wstring& dataFolder,
                                                  const std::string& machineGuid,
                                                  const ProgressSink& sink);

// A private JSON file: null when absent or empty, "no se entiende" when it does not parse; the
// private-file read messages pass through.
[[nodiscard]] nlohmann::json ReadJsonFile(const std::wstring& path, std::uint32_t limit);

// Throws the identity messages above when the value is no complete identity of this machine.
void ValidateElectronIdentity(const nlohmann::json& identity, const std::string& machineGuid);

// The native callers with the Electron ones added, the more recent entry winning for a caller
// both know.
[[nodiscard]] nlohmann::json MergeCallers(const nlohmann::json& electron,
                                          const nlohmann::json& native);

// Copies one JSON file from the Electron machine folder to the native data folder when the native
// edition has none, adding the label to brought or notBrought. Never throws for the copy itself.
void CopyJsonIfAbsent(const std::wstring& electronFolder, const std::wstring& dataFolder,
                      const std::wstring& fileName, const std::string& label, std::uint32_t limit,
                      bool arrayExpected, MigrationResult& result);

}  // namespace tavelora
