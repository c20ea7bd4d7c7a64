#pragma once
// The pre-start agent's configuration, created once on a new machine and never changed after.

#include <cstdint>
#include <string>

#include "comun/install_options.h"

namespace tavelora {

struct PreStartConfig {
  bool always = false;           // "siempre"
  std::uint64_t armedUntil = 0;  // "armadoHasta"
};

// Writes "siempre" true and "armadoHasta" 0 unless the file exists. Throws "La configuración
// inicial requiere el instalador elevado.", "No se pudo comprobar la configuración de
// pre-inicio.", "La configuración de pre-inicio debe ser un archivo." and those of
// WritePreStartConfig.
void PreparePreStartConfig(const InstallerPaths& paths);

// Creates the protected folder (SYSTEM and Administrators only) and writes the file, protected the
// same way. Throws the path messages, "No se pudo crear la carpeta protegida." and those of
// ApplyProtectedSddl and WritePrivateFile.
void WritePreStartConfig(const std::wstring& path, const PreStartConfig& config);

}  // namespace tavelora
