#include "motor/install_record.h"

#include <cstdint>
#include <exception>
#include <string_view>
#include <vector>

#include "archivos/file_operations.h"
#include "archivos/json_file.h"

namespace tavelora {
namespace {

constexpr std::uint32_t kInstallRecordLimit = 16'384;
constexpr std::size_t kServiceNamePrefixLength = 24;  // "TaveloraNativoUacPrueba-"

}  // namespace

nlohmann::json ReadInstallRecord(const std::wstring& installFolder) {
  std::vector<std::uint8_t> bytes;
  try {
    bytes = ReadFileLimited(installFolder + L"\\instalacion10.json", kInstallRecordLimit);
  } catch (const std::exception&) {
    return nlohmann::json::object();
  }
  nlohmann::json record =
      ParseJsonBounded(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (record.is_discarded()) return nlohmann::json::object();
  return record;
}

std::string RecordText(const nlohmann::json& record, const char* key) {
  return record.value(key, std::string());
}

std::wstring TestTaskPath(const ServiceLocation& location) {
  if (!ResolveInstallerPaths(location.serviceFolder).isTest) return {};
  return L"\\Tavelora\\NativoPrueba-" + location.uacServiceName.substr(kServiceNamePrefixLength);
}

}  // namespace tavelora
