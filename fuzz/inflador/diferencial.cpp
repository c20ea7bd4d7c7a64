// Every input is taken as a zlib stream and decoded both by the inflater and by zlib.
//
// - When zlib decodes a complete stream within the bound, the inflater returns the same bytes,
//   also with the bound at exactly their length, and fails with the bound one below it.
// - When the inflater accepts a stream, zlib decodes the same bytes, unless zlib refused one of
//   its code sets: the inflater accepts incomplete code sets on purpose (zlib refuses them, and
//   over-subscribed ones, with the three messages below).
// Anything else aborts, and libFuzzer keeps the input.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "paquete/inflate.h"

namespace {

// Large enough for every stream of the corpus, small enough that a stream built to expand as far
// as deflate allows costs little.
constexpr std::size_t kLimite = 256 * 1024;

enum class Desenlace { kCompleto, kExcede, kRechazado };

struct ResultadoZlib {
  Desenlace desenlace;
  std::size_t largo;    // bytes decoded when complete
  const char* mensaje;  // zlib's reason when refused, if it gave one
};

// zlib in one call with the whole output at hand, as the inflater works: no window is kept, and
// a distance is good exactly when it reaches no farther back than the output's start.
ResultadoZlib InflarConZlib(const std::uint8_t* entrada, std::size_t largo,
                            std::vector<std::uint8_t>& salida) {
  salida.resize(kLimite + 1);
  z_stream flujo{};
  if (inflateInit2(&flujo, 15) != Z_OK) std::abort();
  flujo.next_in = const_cast<Bytef*>(entrada);
  flujo.avail_in = static_cast<uInt>(largo);
  flujo.next_out = salida.data();
  flujo.avail_out = static_cast<uInt>(salida.size());
  const int r = inflate(&flujo, Z_FINISH);
  ResultadoZlib resultado{Desenlace::kRechazado, flujo.total_out, flujo.msg};
  if (r == Z_STREAM_END)
    resultado.desenlace = flujo.total_out <= kLimite ? Desenlace::kCompleto : Desenlace::kExcede;
  else if (flujo.avail_out == 0)
    resultado.desenlace = Desenlace::kExcede;
  inflateEnd(&flujo);
  return resultado;
}

bool RechazoPorCodigos(const char* mensaje) {
  if (mensaje == nullptr) return false;
  for (const char* conocido :
       {"invalid code lengths set", "invalid literal/lengths set", "invalid distances set"})
    if (std::strcmp(mensaje, conocido) == 0) return true;
  return false;
}

[[noreturn]] void Desacuerdo(const char* que, const ResultadoZlib& zlib) {
  std::fprintf(stderr, "desacuerdo con zlib: %s (zlib: %s, %zu bytes)\n", que,
               zlib.mensaje ? zlib.mensaje : "sin mensaje", zlib.largo);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t largo) {
  static std::vector<std::uint8_t> deZlib;
  static std::vector<std::uint8_t> nuestro;
  const ResultadoZlib zlib = InflarConZlib(datos, largo, deZlib);
  const bool acepta = tavelora::InflateZlib(datos, largo, kLimite, nuestro);

  if (zlib.desenlace == Desenlace::kCompleto) {
    const auto iguales = [&] {
      return nuestro.size() == zlib.largo &&
             (zlib.largo == 0 || std::memcmp(nuestro.data(), deZlib.data(), zlib.largo) == 0);
    };
    if (!acepta) Desacuerdo("zlib lo descomprime y el inflador no", zlib);
    if (!iguales()) Desacuerdo("bytes distintos", zlib);
    if (!tavelora::InflateZlib(datos, largo, zlib.largo, nuestro) || !iguales())
      Desacuerdo("falla con el límite justo en el tamaño", zlib);
    if (zlib.largo > 0 && tavelora::InflateZlib(datos, largo, zlib.largo - 1, nuestro))
      Desacuerdo("acepta con el límite un byte por debajo", zlib);
  } else if (acepta) {
    if (zlib.desenlace == Desenlace::kExcede) Desacuerdo("acepta lo que pasa del límite", zlib);
    if (!RechazoPorCodigos(zlib.mensaje)) Desacuerdo("acepta lo que zlib rechaza", zlib);
  }
  return 0;
}
