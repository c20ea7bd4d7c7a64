#include "electron/pause_record.h"

#include <windows.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>

#include "archivos/json_file.h"
#include "archivos/private_files.h"
#include "base/text.h"

namespace tavelora {

namespace {

constexpr wchar_t kKeptPauseName[] = L"\\electron-pausa10.json";
constexpr std::uint32_t kKeptPauseLimit = 65536;

}  // namespace

std::wstring KeptPausePath(const std::wstring& dataFolder) {
  return dataFolder + kKeptPauseName;
}

std::optional<ElectronPause> ReadKeptPause(const std::wstring& path) {
  try {
    const std::string text = ReadPrivateFile(path, kKeptPauseLimit);
    if (text.empty()) return std::nullopt;
    const nlohmann::json record = ParseJsonBounded(text);
    if (!record.is_object()) return std::nullopt;
    ElectronPause pause;
    pause.serviceFound = record.at("servicio").get<bool>();
    pause.startType = record.at("inicio").get<std::uint32_t>();
    pause.wasRunning = record.at("enMarcha").get<bool>();
    for (const nlohmann::json& name : record.at("tareas"))
      pause.disabledTasks.push_back(Utf8ToUtf16(name.get<std::string>()));
    return pause;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void KeepPause(const std::wstring& path, const ElectronPause& pause) {
  nlohmann::json tasks = nlohmann::json::array();
  for (const std::wstring& name : pause.disabledTasks) tasks.push_back(Utf16ToUtf8(name));
  WritePrivateFile(path, JsonText(nlohmann::json{{"servicio", pause.serviceFound},
                                                 {"inicio", pause.startType},
                                                 {"enMarcha", pause.wasRunning},
                                                 {"tareas", tasks}}));
}

bool ForgetKeptPause(const std::wstring& path) noexcept {
  return DeleteFileW(path.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND ||
         GetLastError() == ERROR_PATH_NOT_FOUND;
}

}  // namespace tavelora
