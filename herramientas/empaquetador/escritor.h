#pragma once
// Writes packages in the installer's "TVN10PK1" format: the four fixed records in order, then,
// when there are extras, the "EXTRA15" block. The pieces are public so that tests can assemble
// damaged packages field by field.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/sha256.h"

namespace tavelora::empaquetador {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view kMagia{"TVN10PK1", 8};
inline constexpr std::string_view kEtiquetaExtras{"EXTRA15\0", 8};

// One file for the package. For the four fixed entries the name is not stored.
struct Archivo {
  std::string nombre;  // UTF-8, '\' as separator
  Bytes bytes;
};

// The complete package: entries 0 to 3 are the agent, the service, the desktop helper and the
// readme; the rest are extras. Refuses (std::invalid_argument) what the installer would refuse:
// fewer than four entries, an empty file, more than 64 extras, a name the installer does not
// admit or a repeated one, more than 64 MiB in all.
[[nodiscard]] Bytes EscribirPaquete(const std::vector<Archivo>& archivos);

// One zlib stream at the best compression.
[[nodiscard]] Bytes ComprimirZlib(std::span<const std::uint8_t> contenido);

void AnadirBytes(Bytes& destino, std::string_view texto);
void AnadirU32(Bytes& destino, std::uint32_t valor);

// A sound content record: raw size, stored size, SHA-256 and the zlib stream.
void AnadirRegistro(Bytes& destino, std::span<const std::uint8_t> contenido);
// A record with every field given: the stored size is the length of `flujo`.
void AnadirRegistroCrudo(Bytes& destino, std::uint32_t tamanoOriginal, const Sha256Digest& resumen,
                         std::span<const std::uint8_t> flujo);
// Tag and count of the extras block; then, per extra, its name and its record.
void AnadirCabeceraExtras(Bytes& destino, std::uint32_t cuenta);
void AnadirNombreExtra(Bytes& destino, std::string_view nombre);

}  // namespace tavelora::empaquetador
