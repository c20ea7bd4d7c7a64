#pragma once
// Small files that only SYSTEM and Administrators may read: written atomically through a
// temporary that carries its protection from the moment it exists, read with a bound.

#include <cstdint>
#include <string>
#include <string_view>

namespace tavelora {

// Replaces the file atomically. A new file gets the protected SYSTEM-and-Administrators DACL; a
// rewritten one keeps the DACL it has, marked protected. Throws "Ruta o tamaño privado no
// valido.", the path messages, "El destino privado no es un archivo normal.", "No se pudo
// conservar la protección del archivo privado.", "No se pudo conservar la DACL protegida.",
// "No se pudo consultar el destino privado.", "No se pudo proteger el archivo privado.",
// "No se pudo crear el temporal privado." and "No se pudo guardar el archivo privado.".
void WritePrivateFile(const std::wstring& path, std::string_view contents);

// The whole file, at most `limit` bytes; a missing file (or folder) reads as empty. Throws
// "No se puede leer el archivo privado.", "Archivo privado no valido." and
// "Lectura privada incompleta.".
[[nodiscard]] std::string ReadPrivateFile(const std::wstring& path, std::uint32_t limit);

}  // namespace tavelora
