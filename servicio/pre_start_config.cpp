#include "servicio/pre_start_config.h"

#include <windows.h>
#include <shlobj.h>

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "archivos/json_file.h"
#include "archivos/private_files.h"
#include "archivos/protected_folders.h"
#include "arranque/token_queries.h"
#include "base/path_rules.h"
#include "base/security_descriptors.h"

namespace tavelora {

void PreparePreStartConfig(const InstallerPaths& paths) {
  const ProcessTokenInfo token = ReadProcessTokenInfo(GetCurrentProcessId());
  if (!token.integrityKnown || !token.elevated)
    throw std::runtime_error("La configuración inicial requiere el instalador elevado.");
  CheckLocalPathNoRedirection(paths.preStartFile);
  const DWORD attributes = GetFileAttributesW(paths.preStartFile.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
      throw std::runtime_error("No se pudo comprobar la configuración de pre-inicio.");
    WritePreStartConfig(paths.preStartFile, PreStartConfig{true, 0});
    return;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    throw std::runtime_error("La configuración de pre-inicio debe ser un archivo.");
  // An existing file keeps whatever was set since: updates never reset it.
}

void WritePreStartConfig(const std::wstring& path, const PreStartConfig& config) {
  const std::size_t slash = path.rfind(L'\\');
  const std::wstring folder = slash == std::wstring::npos ? path : path.substr(0, slash);
  CheckLocalPathNoRedirection(folder);
  const int created = SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
  if (created != ERROR_SUCCESS && created != ERROR_FILE_EXISTS && created != ERROR_ALREADY_EXISTS)
    throw std::runtime_error("No se pudo crear la carpeta protegida.");
  // Again, so that a link put in place while the folder was being created is caught.
  CheckLocalPathNoRedirection(folder);
  ApplyProtectedSddl(folder, kSddlFolderAdminsOnly);
  const nlohmann::json contents = {{"siempre", config.always}, {"armadoHasta", config.armedUntil}};
  WritePrivateFile(path, JsonText(contents));
  ApplyProtectedSddl(path, kSddlFileAdminsOnly);
}

}  // namespace tavelora
