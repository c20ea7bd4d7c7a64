#pragma once
// The product's entry in the system's list of installed programs.

#include <cstdint>
#include <string>

#include "comun/install_options.h"

namespace tavelora {

// Below HKEY_LOCAL_MACHINE (64-bit view): "...\Uninstall\TaveloraNativo", or
// "...\Uninstall\TaveloraNativoPrueba-<suffix>" for a test installation.
[[nodiscard]] std::wstring UninstallKeyPath(const ServiceLocation& location);

// Creates or opens the key and writes its ten values; other values under it stay. Throws
// "No se pudo crear la entrada en Programas y características." or "No se pudo escribir la
// entrada de desinstalación." (values written before the failing one stay).
void WriteUninstallEntry(const ServiceLocation& location, const std::wstring& displayVersion,
                         std::uint32_t sizeKiB);

// Deletes the key; the registry's result code (ERROR_FILE_NOT_FOUND when it was not there).
[[nodiscard]] long RemoveUninstallEntry(const ServiceLocation& location);

}  // namespace tavelora
