/*
 * Collects the switches from two sources. The constructor takes the "--comportamiento <name>"
 * pairs from the arguments once, and Refresh rereads comportamiento.json whenever its last-write
 * time changes. On counts a switch as on if either source has it, and both sources accept only
 * names in the known set.
 */
#include "producto/comun/comportamiento.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "base/manejadores.h"
#include "base/text.h"

namespace tavelora::producto {

namespace {

constexpr DWORD kBehaviourFileLimit = 65536;

void CheckKnown(const std::set<std::string>& known, const std::string& name) {
  if (!known.contains(name)) throw std::runtime_error("Comportamiento desconocido: " + name);
}

[[noreturn]] void InvalidFile() {
  throw std::runtime_error("comportamiento.json no valido.");
}

// Reads the whole file, at most 65536 bytes, in one call. A missing or oversized file and a short
// read all give the same message. An empty file gives an empty string, which the parser then
// rejects.
std::string ReadSmallFile(const std::wstring& path) {
  UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) InvalidFile();
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size) || size.QuadPart > kBehaviourFileLimit) InvalidFile();
  std::string bytes(static_cast<std::size_t>(size.QuadPart), '\0');
  DWORD read = 0;
  if (!bytes.empty() &&
      (!ReadFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr) ||
       read != bytes.size()))
    InvalidFile();
  return bytes;
}

}  // namespace

Comportamiento::Comportamiento(std::wstring folder, std::set<std::string> known,
                               const std::vector<std::wstring>& arguments)
    : path_(std::move(folder) + L"\\" + kBehaviourFile), known_(std::move(known)) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] != kBehaviourArgument) {
      others_.push_back(arguments[i]);
      continue;
    }
    // A trailing "--comportamiento" with no name is refused, with an empty name in the message.
    if (i + 1 == arguments.size()) throw std::runtime_error("Comportamiento desconocido: ");
    const std::string name = Utf16ToUtf8(arguments[++i]);
    CheckKnown(known_, name);
    fromArguments_.insert(name);
  }
  Refresh();
}

bool Comportamiento::Refresh() {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  // A missing file clears its switches, and the result is true only if the file had been seen
  // before.
  if (!GetFileAttributesExW(path_.c_str(), GetFileExInfoStandard, &data)) {
    const bool changed = fileSeen_;
    fileSeen_ = false;
    fromFile_.clear();
    return changed;
  }
  if (fileSeen_ && CompareFileTime(&data.ftLastWriteTime, &fileTime_) == 0) return false;
  // Noted before parsing, so that a broken file is reported once, not at every look.
  fileTime_ = data.ftLastWriteTime;
  fileSeen_ = true;

  // Parsed without exceptions, so a syntax error comes back as a discarded value.
  const nlohmann::json json = nlohmann::json::parse(ReadSmallFile(path_), nullptr, false);
  if (json.is_discarded() || !json.is_object()) InvalidFile();
  std::set<std::string> on;
  for (const auto& [name, value] : json.items()) {
    CheckKnown(known_, name);
    if (!value.is_boolean()) InvalidFile();
    if (value.get<bool>()) on.insert(name);
  }
  // Any throw above comes before this assignment, so the switches read earlier stay in force.
  fromFile_ = std::move(on);
  return true;
}

bool Comportamiento::On(std::string_view name) const {
  const std::string key(name);
  return fromArguments_.contains(key) || fromFile_.contains(key);
}

}  // namespace tavelora::producto
