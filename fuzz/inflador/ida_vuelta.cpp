// The input's bytes are compressed by zlib with settings the input also chooses (level,
// strategy, window, memory, and pieces that end with a flush and may change level and strategy
// midway, then a few bytes of trailing input), and decoded by the inflater with the bound at the
// content's size, one below it, and above it. Also checks Adler-32 against zlib's from any
// valid starting value. Anything unexpected aborts, and libFuzzer keeps the input.

#include <fuzzer/FuzzedDataProvider.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/inflador/compresor.h"
#include "paquete/inflate.h"

namespace {

using tavelora::fuzz::AjustesZlib;
using tavelora::fuzz::Tramo;

constexpr int kEstrategias[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
constexpr int kVaciados[] = {Z_NO_FLUSH, Z_PARTIAL_FLUSH, Z_SYNC_FLUSH, Z_FULL_FLUSH, Z_BLOCK};
constexpr std::uint32_t kModuloAdler = 65521;

[[noreturn]] void Fallo(const char* que, std::size_t largo, const AjustesZlib& a) {
  std::fprintf(stderr, "ida y vuelta: %s (%zu bytes, nivel %d, estrategia %d, ventana %d)\n", que,
               largo, a.nivel, a.estrategia, a.ventana);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t largo) {
  // The settings are taken from the input's end, the content from its start, so that plain
  // files serve as seeds.
  FuzzedDataProvider entrada(datos, largo);
  AjustesZlib ajustes;
  ajustes.nivel = entrada.ConsumeIntegralInRange(-1, 9);
  ajustes.estrategia = entrada.PickValueInArray(kEstrategias);
  ajustes.ventana = entrada.ConsumeIntegralInRange(8, 15);
  ajustes.memoria = entrada.ConsumeIntegralInRange(1, 9);
  std::vector<Tramo> tramos(entrada.ConsumeIntegralInRange(0, 6));
  for (Tramo& tramo : tramos) {
    tramo.largo = entrada.ConsumeIntegralInRange<std::size_t>(0, 4096);
    tramo.vaciado = entrada.PickValueInArray(kVaciados);
    tramo.cambiar = entrada.ConsumeBool();
    tramo.nuevos.nivel = entrada.ConsumeIntegralInRange(0, 9);
    tramo.nuevos.estrategia = entrada.PickValueInArray(kEstrategias);
  }
  const std::size_t cola = entrada.ConsumeIntegralInRange<std::size_t>(0, 3);
  const std::size_t holgura = entrada.ConsumeIntegralInRange<std::size_t>(1, 70000);
  const std::uint32_t inicioAdler =
      entrada.ConsumeIntegralInRange<std::uint32_t>(0, kModuloAdler - 1) << 16 |
      entrada.ConsumeIntegralInRange<std::uint32_t>(0, kModuloAdler - 1);
  const std::vector<std::uint8_t> contenido = entrada.ConsumeRemainingBytes<std::uint8_t>();

  // zlib answers its own starting value for a null block; an empty block keeps any start.
  const auto adlerZlib =
      contenido.empty() ? inicioAdler
                        : static_cast<std::uint32_t>(adler32(inicioAdler, contenido.data(),
                                                             static_cast<uInt>(contenido.size())));
  if (tavelora::Adler32(contenido.data(), contenido.size(), inicioAdler) != adlerZlib)
    Fallo("Adler-32 distinto del de zlib", contenido.size(), ajustes);

  std::vector<std::uint8_t> flujo =
      tavelora::fuzz::Comprimir(contenido.data(), contenido.size(), ajustes, tramos);
  const std::size_t completo = flujo.size();
  // Input after the check value is never looked at.
  for (std::size_t i = 0; i < cola; ++i) flujo.push_back(static_cast<std::uint8_t>(0xA5 + i));

  // Each call reads from a block of exactly its length, so that AddressSanitizer sees any read
  // past the end of the input.
  const auto inflar = [&](std::size_t largoFlujo, std::size_t limite,
                          std::vector<std::uint8_t>& salida) {
    const std::vector<std::uint8_t> exacto(flujo.begin(), flujo.begin() + largoFlujo);
    return tavelora::InflateZlib(exacto.data(), exacto.size(), limite, salida);
  };
  static std::vector<std::uint8_t> salida;
  const std::size_t n = contenido.size();
  if (!inflar(flujo.size(), n, salida) || salida != contenido)
    Fallo("no devuelve el contenido con el límite en su tamaño", n, ajustes);
  if (n > 0 && inflar(flujo.size(), n - 1, salida))
    Fallo("acepta con el límite un byte por debajo", n, ajustes);
  if (!inflar(flujo.size(), n + holgura, salida) || salida != contenido)
    Fallo("no devuelve el contenido con un límite mayor", n, ajustes);
  if (inflar(completo - 1, n, salida)) Fallo("acepta el flujo sin su último byte", n, ajustes);
  return 0;
}
