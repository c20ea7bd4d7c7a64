#include "electron/migration.h"

#include <windows.h>
#include <shlobj.h>

#include <optional>
#include <stdexcept>
#include <string_view>

#include "archivos/json_file.h"
#include "archivos/private_files.h"
#include "base/manejadores.h"
#include "base/text.h"
#include "comun/install_log.h"
#include "escritorio/shortcuts.h"

namespace tavelora {

namespace {

using nlohmann::json;

constexpr std::uint32_t kPrivateJsonLimit = 65536;
// The callers and the connection history grow with use; the private-JSON bound would refuse
// files the Electron edition wrote legitimately.
constexpr std::uint32_t kCallersLimit = 262144;
constexpr std::uint32_t kEntriesLimit = 1048576;
// Unreadable native callers are kept byte for byte before they are replaced, also when they are
// too large to be read as callers; a file beyond this is left where it is.
constexpr std::uint32_t kSetAsideReadLimit = 64u * 1024u * 1024u;

constexpr wchar_t kCryptographyKey[] = L"SOFTWARE\\Microsoft\\Cryptography";
constexpr wchar_t kMachineGuidValue[] = L"MachineGuid";
constexpr DWORD kMachineGuidBytes = 128;

constexpr wchar_t kDefaultCommonAppData[] = L"C:\\ProgramData";
constexpr wchar_t kElectronMachineFolder[] = L"\\Tavelora";
constexpr wchar_t kElectronAccountFolders[][16] = {L"\\tavelora", L"\\accesoremoto"};

constexpr wchar_t kIdentityFile[] = L"\\identidad.json";
constexpr wchar_t kSetAsideIdentityFile[] = L"\\identidad-nativa-21.json";
constexpr wchar_t kMarkerFile[] = L"\\migracion21.json";
constexpr wchar_t kCallersFile[] = L"\\llamantes.json";
constexpr wchar_t kSetAsideCallersFile[] = L"\\llamantes-nativos-21.json";
constexpr wchar_t kPasswordFile[] = L"\\acceso.json";
// The start of the label a migration without an installation account leaves for the password.
constexpr char kPendingPasswordLabel[] =
    "contraseña (sin cuenta de la instalación: la traerá una instalación que la encuentre";
constexpr wchar_t kProfileList[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
constexpr DWORD kProfileNameUnits = 256;
constexpr wchar_t kRoamingTail[] = L"\\AppData\\Roaming";
constexpr wchar_t kEntriesFile[] = L"entradas.json";

constexpr char kEntriesLabel[] = "quién ha entrado";
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

void AddLabel(std::vector<std::string>& labels, std::string label) {
  labels.push_back(std::move(label));
}

std::string LowerAscii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The member's text when the value is an object holding a string under that key.
std::optional<std::string> TextMember(const json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  const auto found = value.find(key);
  if (found == value.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

bool TextWithin(const json& value, const char* key, std::size_t shortest, std::size_t longest,
                std::string_view alphabet = {}) {
  const std::optional<std::string> text = TextMember(value, key);
  if (!text || text->size() < shortest || text->size() > longest) return false;
  return alphabet.empty() || text->find_first_not_of(alphabet) == std::string::npos;
}

bool IsNineDigits(const json& value, const char* key) {
  const std::optional<std::string> text = TextMember(value, key);
  return text && text->size() == 9 && text->find_first_not_of("0123456789") == std::string::npos;
}

// The text every migrated file gets: two-space indentation and one final line feed.
std::string FileText(const json& value) {
  return JsonText(value) + "\n";
}

double LastSeen(const json& entry) {
  const auto found = entry.find("ultima");
  return found != entry.end() && found->is_number() ? found->get<double>() : 0.0;
}

bool IsCallerEntry(const std::string& key, const json& value) {
  return key.size() == 9 && value.is_object() && TextWithin(value, "huella", 16, 128);
}

bool IsPasswordVerifier(const json& value) {
  const auto cost = value.find("N");
  return TextMember(value, "alg") == std::optional<std::string>("scrypt") &&
         TextWithin(value, "sal", 8, 256) && TextWithin(value, "clave", 16, 256) &&
         cost != value.end() && cost->is_number_unsigned();
}

// Native callers that cannot be read as an object are kept beside the file, once, before the
// merged callers replace them. Throws when they cannot be kept, so that nothing is replaced.
void SetAsideNativeCallers(const std::wstring& dataFolder, const ProgressSink& sink) {
  const std::wstring callers = dataFolder + kCallersFile;
  const std::wstring setAside = dataFolder + kSetAsideCallersFile;
  const std::string bytes = ReadPrivateFile(callers, kSetAsideReadLimit);
  if (bytes.empty()) return;
  if (GetFileAttributesW(setAside.c_str()) != INVALID_FILE_ATTRIBUTES) {
    // An earlier run that stopped before replacing them already kept these very bytes.
    if (ReadPrivateFile(setAside, kSetAsideReadLimit) == bytes) return;
    throw std::runtime_error("Ya hay unos llamantes nativos apartados; no se sustituyen otra vez.");
  }
  WritePrivateFile(setAside, bytes);
  Report(sink, "migración: llamantes nativos ilegibles apartados en llamantes-nativos-21.json");
}

void MigrateCallers(const std::wstring& electronFolder, const std::wstring& dataFolder,
                    MigrationResult& result, const ProgressSink& sink) {
  try {
    const json electron = ReadJsonFile(electronFolder + kCallersFile, kCallersLimit);
    if (!electron.is_object() || electron.empty()) return;
    json native;
    bool unreadable = false;
    try {
      const std::string text = ReadPrivateFile(dataFolder + kCallersFile, kCallersLimit);
      if (!text.empty()) {
        native = ParseJsonBounded(text);
        unreadable = !native.is_object();
      }
    } catch (const std::exception&) {
      unreadable = true;
    }
    if (unreadable) {
      SetAsideNativeCallers(dataFolder, sink);
      native = nullptr;
    }
    const json merged = MergeCallers(electron, native);
    WritePrivateFile(dataFolder + kCallersFile, FileText(merged));
    AddLabel(result.brought, "llamantes (" + std::to_string(merged.size()) + ")");
  } catch (const std::exception& e) {
    AddLabel(result.notBrought, std::string("llamantes: ") + e.what());
  }
}

void MigratePassword(const ElectronDataFolders& folders, const std::wstring& dataFolder,
                     MigrationResult& result) {
  try {
    if (!ReadPrivateFile(dataFolder + kPasswordFile, kPrivateJsonLimit).empty()) {
      AddLabel(result.notBrought, "contraseña (el nativo ya tenía una)");
      return;
    }
    if (folders.noAccount) {
      std::string label(kPendingPasswordLabel);
      if (!folders.profilesWithPassword.empty()) {
        label.append("; hay una en");
        for (const std::wstring& profile : folders.profilesWithPassword) {
          label.push_back(' ');
          label.append(Utf16ToUtf8(profile));
        }
      }
      label.push_back(')');
      AddLabel(result.notBrought, label);
      return;
    }
    for (const std::wstring& folder : folders.accountFolders) {
      const json verifier = ReadJsonFile(folder + kPasswordFile, kPrivateJsonLimit);
      if (!verifier.is_object()) continue;
      if (!IsPasswordVerifier(verifier)) {
        AddLabel(result.notBrought, "contraseña (formato desconocido)");
        return;
      }
      // The native edition reads this file without a final line feed.
      WritePrivateFile(dataFolder + kPasswordFile, JsonText(verifier));
      AddLabel(result.brought, "contraseña de acceso");
      return;
    }
    AddLabel(result.notBrought, "contraseña (la Electron no tenía)");
  } catch (const std::exception& e) {
    AddLabel(result.notBrought, std::string("contraseña: ") + e.what());
  }
}

void WriteMarker(const std::wstring& dataFolder, const MigrationResult& result) {
  json marker = json::object();
  marker["desde"] = "electron";
  marker["id"] = result.id;
  marker["cuando"] = UtcTimestamp();
  marker["traido"] = result.brought;
  marker["omitido"] = result.notBrought;
  WritePrivateFile(dataFolder + kMarkerFile, FileText(marker));
}

void ReportLabels(const MigrationResult& result, const ProgressSink& sink) {
  for (const std::string& label : result.brought) Report(sink, "migración: traído " + label);
  for (const std::string& label : result.notBrought) Report(sink, "migración: no se trae " + label);
}

// The profiles (service accounts left out) whose roaming folder holds an Electron password file;
// only their folders are named, nothing of them is read.
std::vector<std::wstring> ProfilesWithPassword() {
  std::vector<std::wstring> profiles;
  UniqueKey list;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProfileList, 0, KEY_READ | KEY_WOW64_64KEY, list.put()) !=
      ERROR_SUCCESS)
    return profiles;
  for (DWORD index = 0;; ++index) {
    wchar_t name[kProfileNameUnits] = {};
    DWORD units = kProfileNameUnits;
    if (RegEnumKeyExW(list.get(), index, name, &units, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS)
      break;
    const std::wstring sid = name;
    if (sid == L"S-1-5-18" || sid == L"S-1-5-19" || sid == L"S-1-5-20") continue;
    const std::wstring profile = StoredProfileFolder(list.get(), sid);
    if (profile.empty()) continue;
    for (const wchar_t* folder : kElectronAccountFolders) {
      const std::wstring file = profile + kRoamingTail + folder + kPasswordFile;
      if (GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
      profiles.push_back(profile);
      break;
    }
  }
  return profiles;
}

}  // namespace

std::string ReadMachineGuid() {
  UniqueKey key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCryptographyKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY,
                    key.put()) != ERROR_SUCCESS)
    return {};
  wchar_t buffer[kMachineGuidBytes / sizeof(wchar_t)] = {};
  // One unit stays zero, so the text always ends inside the buffer.
  DWORD size = kMachineGuidBytes - sizeof(wchar_t);
  DWORD type = 0;
  if (RegQueryValueExW(key.get(), kMachineGuidValue, nullptr, &type,
                       reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS ||
      type != REG_SZ)
    return {};
  try {
    return LowerAscii(Utf16ToUtf8(buffer));
  } catch (const std::exception&) {
    return {};
  }
}

ElectronDataFolders FindElectronDataFolders(const InstallationAccount& account) {
  ElectronDataFolders folders;
  std::wstring common = ShellFolderPath(CSIDL_COMMON_APPDATA);
  if (common.empty()) common = kDefaultCommonAppData;
  folders.machineFolder = common + kElectronMachineFolder;
  if (!account.Found()) {
    folders.noAccount = true;
    folders.profilesWithPassword = ProfilesWithPassword();
    return folders;
  }
  const std::wstring roaming = AccountShellFolder(account, CSIDL_APPDATA);
  if (!roaming.empty())
    for (const wchar_t* folder : kElectronAccountFolders)
      folders.accountFolders.push_back(roaming + folder);
  return folders;
}

bool MigratePendingPassword(const ElectronDataFolders& folders, const std::wstring& dataFolder,
                            const ProgressSink& sink) {
  const std::wstring markerPath = dataFolder + kMarkerFile;
  if (folders.noAccount || GetFileAttributesW(markerPath.c_str()) == INVALID_FILE_ATTRIBUTES)
    return false;
  json marker = ParseJsonBounded(ReadPrivateFile(markerPath, kPrivateJsonLimit));
  if (!marker.is_object()) return false;
  json& omitted = marker["omitido"];
  json& brought = marker["traido"];
  if (!omitted.is_array() || !brought.is_array()) return false;
  auto pending = omitted.end();
  for (auto label = omitted.begin(); label != omitted.end(); ++label)
    if (label->is_string() && label->get<std::string>().rfind(kPendingPasswordLabel, 0) == 0)
      pending = label;
  if (pending == omitted.end()) return false;

  MigrationResult now;
  MigratePassword(folders, dataFolder, now);
  omitted.erase(pending);
  for (const std::string& label : now.notBrought) omitted.push_back(label);
  for (const std::string& label : now.brought) brought.push_back(label);
  WritePrivateFile(markerPath, FileText(marker));
  ReportLabels(now, sink);
  return true;
}

json ReadJsonFile(const std::wstring& path, std::uint32_t limit) {
  const std::string text = ReadPrivateFile(path, limit);
  if (text.empty()) return nullptr;
  json value = ParseJsonBounded(text);
  if (value.is_discarded()) throw std::runtime_error("no se entiende");
  return value;
}

void ValidateElectronIdentity(const json& identity, const std::string& machineGuid) {
  if (!identity.is_object()) throw std::runtime_error("La identidad de la Electron no es válida.");
  if (!IsNineDigits(identity, "id") || !TextWithin(identity, "llave", 16, 256) ||
      !TextWithin(identity, "lanPrivada", 16, 2048, kBase64Alphabet) ||
      !TextWithin(identity, "lanPublica", 16, 1024, kBase64Alphabet))
    throw std::runtime_error("La identidad de la Electron está incompleta.");
  const std::string machine = TextMember(identity, "equipo").value_or(std::string());
  if (!machine.empty() && !machineGuid.empty() && LowerAscii(machine) != machineGuid)
    throw std::runtime_error(
        "La identidad de la Electron es de otra máquina (un disco o una imagen copiados).");
}

json MergeCallers(const json& electron, const json& native) {
  json merged = native.is_object() ? native : json::object();
  if (!electron.is_object()) return merged;
  for (const auto& [key, entry] : electron.items()) {
    if (!IsCallerEntry(key, entry)) continue;
    const auto known = merged.find(key);
    if (known == merged.end() || !known->is_object())
      merged[key] = entry;
    else if (LastSeen(entry) > LastSeen(*known))
      *known = entry;
  }
  return merged;
}

void CopyJsonIfAbsent(const std::wstring& electronFolder, const std::wstring& dataFolder,
                      const std::wstring& fileName, const std::string& label, std::uint32_t limit,
                      bool arrayExpected, MigrationResult& result) {
  try {
    if (!ReadPrivateFile(dataFolder + L"\\" + fileName, limit).empty()) {
      AddLabel(result.notBrought, label + " (el nativo ya tenía)");
      return;
    }
    const json value = ReadJsonFile(electronFolder + L"\\" + fileName, limit);
    if (value.is_null()) return;
    if (arrayExpected ? !value.is_array() : !value.is_object()) {
      AddLabel(result.notBrought, label + " (formato desconocido)");
      return;
    }
    WritePrivateFile(dataFolder + L"\\" + fileName, FileText(value));
    AddLabel(result.brought, label);
  } catch (const std::exception& e) {
    AddLabel(result.notBrought, label + ": " + e.what());
  }
}

MigrationResult MigrateFromElectron(const ElectronDataFolders& folders,
                                    const std::wstring& dataFolder, const std::string& machineGuid,
                                    const ProgressSink& sink) {
  MigrationResult result;
  const std::wstring marker = dataFolder + kMarkerFile;
  if (GetFileAttributesW(marker.c_str()) != INVALID_FILE_ATTRIBUTES) {
    result.alreadyDone = true;
    try {
      const json recorded = ParseJsonBounded(ReadPrivateFile(marker, kPrivateJsonLimit));
      result.id = TextMember(recorded, "id").value_or(std::string());
    } catch (const std::exception&) {
      // A marker that cannot be read still says the migration ran.
    }
    return result;
  }

  json electron;
  try {
    electron = ReadJsonFile(folders.machineFolder + kIdentityFile, kPrivateJsonLimit);
  } catch (const std::exception&) {
    throw std::runtime_error("La identidad de la Electron no se puede leer.");
  }
  // Without an identity nothing is brought and no marker is left, so a later run tries again.
  if (electron.is_null()) return result;

  result.hadIdentity = true;
  ValidateElectronIdentity(electron, machineGuid);
  result.id = electron["id"].get<std::string>();
  const std::string electronKey = electron["llave"].get<std::string>();

  const std::wstring identityPath = dataFolder + kIdentityFile;
  const std::string nativeText = ReadPrivateFile(identityPath, kPrivateJsonLimit);
  if (nativeText.empty()) {
    WritePrivateFile(identityPath, FileText(electron));
    AddLabel(result.brought, "identidad " + result.id);
  } else {
    const json native = ParseJsonBounded(nativeText);
    const bool parsed = !native.is_discarded();
    // An identity that parses but is no object is nothing this installer may set aside: the
    // library's own type error ends the run before anything is written, as a failure like any.
    if (parsed && !native.is_object()) {
      try {
        (void)native.get<json::object_t>();
      } catch (const json::exception& e) {
        throw std::runtime_error(e.what());
      }
    }
    const std::optional<std::string> nativeId = TextMember(native, "id");
    const bool same = parsed && nativeId.value_or(std::string()) == result.id &&
                      TextMember(native, "llave").value_or(std::string()) == electronKey;
    if (same) {
      AddLabel(result.notBrought, "identidad (el nativo ya tenía la misma)");
    } else {
      const std::wstring setAside = dataFolder + kSetAsideIdentityFile;
      if (GetFileAttributesW(setAside.c_str()) != INVALID_FILE_ATTRIBUTES)
        throw std::runtime_error("Ya hay una identidad nativa apartada; no se sustituye otra vez.");
      WritePrivateFile(setAside, nativeText);
      WritePrivateFile(identityPath, FileText(electron));
      const std::string shown = !parsed ? "ilegible" : nativeId.value_or("?");
      AddLabel(result.brought, "identidad " + result.id + " (la nativa " + shown + " se aparta)");
    }
  }

  MigrateCallers(folders.machineFolder, dataFolder, result, sink);
  MigratePassword(folders, dataFolder, result);
  CopyJsonIfAbsent(folders.machineFolder, dataFolder, kEntriesFile, kEntriesLabel, kEntriesLimit,
                   true, result);
  WriteMarker(dataFolder, result);
  ReportLabels(result, sink);
  return result;
}

}  // namespace tavelora
