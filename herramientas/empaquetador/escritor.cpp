#include "herramientas/empaquetador/escritor.h"

#include <zlib.h>

#include <stdexcept>

#include "base/path_rules.h"
#include "base/text.h"
#include "paquete/package.h"

namespace tavelora::empaquetador {
namespace {

constexpr std::size_t kLimite = 67108864;
constexpr std::size_t kMaxExtras = 64;
constexpr std::size_t kMaxNombre = 600;

std::uint32_t Tamano32(std::size_t tamano) {
  if (tamano > kLimite) throw std::invalid_argument("Contenido mayor de 64 MiB.");
  return static_cast<std::uint32_t>(tamano);
}

}  // namespace

Bytes ComprimirZlib(std::span<const std::uint8_t> contenido) {
  uLongf largo = compressBound(static_cast<uLong>(contenido.size()));
  Bytes flujo(largo);
  if (compress2(flujo.data(), &largo, contenido.data(), static_cast<uLong>(contenido.size()),
                Z_BEST_COMPRESSION) != Z_OK)
    throw std::runtime_error("zlib no pudo comprimir.");
  flujo.resize(largo);
  return flujo;
}

void AnadirBytes(Bytes& destino, std::string_view texto) {
  destino.insert(destino.end(), texto.begin(), texto.end());
}

void AnadirU32(Bytes& destino, std::uint32_t valor) {
  for (int i = 0; i < 4; ++i) destino.push_back(static_cast<std::uint8_t>(valor >> (8 * i)));
}

void AnadirRegistroCrudo(Bytes& destino, std::uint32_t tamanoOriginal, const Sha256Digest& resumen,
                         std::span<const std::uint8_t> flujo) {
  AnadirU32(destino, tamanoOriginal);
  AnadirU32(destino, Tamano32(flujo.size()));
  destino.insert(destino.end(), resumen.begin(), resumen.end());
  destino.insert(destino.end(), flujo.begin(), flujo.end());
}

void AnadirRegistro(Bytes& destino, std::span<const std::uint8_t> contenido) {
  AnadirRegistroCrudo(destino, Tamano32(contenido.size()),
                      Sha256Of(contenido.data(), contenido.size()), ComprimirZlib(contenido));
}

void AnadirCabeceraExtras(Bytes& destino, std::uint32_t cuenta) {
  AnadirBytes(destino, kEtiquetaExtras);
  AnadirU32(destino, cuenta);
}

void AnadirNombreExtra(Bytes& destino, std::string_view nombre) {
  AnadirU32(destino, Tamano32(nombre.size()));
  AnadirBytes(destino, nombre);
}

Bytes EscribirPaquete(const std::vector<Archivo>& archivos) {
  if (archivos.size() < 4) throw std::invalid_argument("Faltan archivos fijos del paquete.");
  if (archivos.size() - 4 > kMaxExtras) throw std::invalid_argument("Demasiados extras.");

  std::size_t total = 0;
  std::vector<std::wstring> nombres;
  for (std::size_t i = 0; i < archivos.size(); ++i) {
    const Archivo& archivo = archivos[i];
    if (archivo.bytes.empty()) throw std::invalid_argument("Archivo vacío: " + archivo.nombre);
    total += archivo.bytes.size();
    if (total > kLimite) throw std::invalid_argument("El contenido pasa de 64 MiB.");
    if (i < 4) continue;
    if (archivo.nombre.size() > kMaxNombre)
      throw std::invalid_argument("Nombre demasiado largo: " + archivo.nombre);
    std::wstring nombre = Utf8ToUtf16(archivo.nombre);
    if (!IsAllowedExtraName(nombre))
      throw std::invalid_argument("Nombre de extra no admitido: " + archivo.nombre);
    for (const std::wstring& anterior : nombres)
      if (EqualsIgnoringAsciiCase(anterior, nombre))
        throw std::invalid_argument("Extra repetido: " + archivo.nombre);
    nombres.push_back(std::move(nombre));
  }

  Bytes paquete(kMagia.begin(), kMagia.end());
  for (std::size_t i = 0; i < 4; ++i) AnadirRegistro(paquete, archivos[i].bytes);
  if (archivos.size() > 4) {
    AnadirCabeceraExtras(paquete, static_cast<std::uint32_t>(archivos.size() - 4));
    for (std::size_t i = 4; i < archivos.size(); ++i) {
      AnadirNombreExtra(paquete, archivos[i].nombre);
      AnadirRegistro(paquete, archivos[i].bytes);
    }
  }
  if (paquete.size() > kLimite) throw std::invalid_argument("El paquete pasa de 64 MiB.");
  return paquete;
}

}  // namespace tavelora::empaquetador
