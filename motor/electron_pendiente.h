#pragma once
// The older Electron edition as the engine sees it until its retirement joins this build: never
// found, so the engine never migrates, pauses, removes or gives it back. The declarations match
// the edition's own operations, which replace this header when they arrive.

#include <cstdint>
#include <string>
#include <vector>

#include "comun/progress_sink.h"

namespace tavelora {

struct ElectronPause {
  bool serviceFound = false;
  std::uint32_t startType = 0;
  bool wasRunning = false;
  std::vector<std::wstring> disabledTasks;
  std::int32_t processesClosed = 0;
};

struct ElectronDataFolders {
  std::wstring machineFolder;
  std::vector<std::wstring> accountFolders;
};

struct MigrationResult {
  bool hadIdentity = false;
  bool alreadyDone = false;
  std::string id;
};

[[nodiscard]] inline bool ElectronPresent() {
  return false;
}
[[nodiscard]] inline std::string ReadMachineGuid() {
  return {};
}
[[nodiscard]] inline ElectronDataFolders FindElectronDataFolders() {
  return {};
}
[[nodiscard]] inline MigrationResult MigrateFromElectron(const ElectronDataFolders&,
                                                         const std::wstring&, const std::string&,
                                                         const ProgressSink&) {
  return {};
}
[[nodiscard]] inline ElectronPause PauseElectron(const ProgressSink&) {
  return {};
}
inline void RestoreElectron(const ElectronPause&, const ProgressSink&) {}
inline void RemoveElectron(const std::wstring&, const ProgressSink&) {}

}  // namespace tavelora
