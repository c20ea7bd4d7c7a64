#pragma once
// zlib's compressor with every setting exposed, for the seed corpus and the round-trip target.
// The content can be handed over in pieces, each ended by a flush of its own and optionally
// compressed with other settings, which gives streams that mix stored, fixed and dynamic blocks
// and empty stored blocks between them.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <vector>

namespace tavelora::fuzz {

struct AjustesZlib {
  int nivel = Z_DEFAULT_COMPRESSION;  // -1 to 9
  int estrategia = Z_DEFAULT_STRATEGY;
  int ventana = 15;  // 8 to 15
  int memoria = 8;   // 1 to 9
};

struct Tramo {
  std::size_t largo = 0;
  int vaciado = Z_NO_FLUSH;  // Z_NO_FLUSH, Z_PARTIAL_FLUSH, Z_SYNC_FLUSH, Z_FULL_FLUSH, Z_BLOCK
  bool cambiar = false;      // compress this piece with `nuevos`
  AjustesZlib nuevos;
};

// A fault of zlib's own use here, never of the data: stop loudly.
[[noreturn]] inline void FalloZlib(const char* que, int codigo) {
  std::fprintf(stderr, "zlib: %s devolvió %d\n", que, codigo);
  std::abort();
}

// Compresses `contenido` into one zlib stream: the pieces in order (their lengths are clamped
// to what is left), then the rest with Z_FINISH.
inline std::vector<std::uint8_t> Comprimir(const std::uint8_t* contenido, std::size_t largo,
                                           const AjustesZlib& ajustes,
                                           const std::vector<Tramo>& tramos = {}) {
  z_stream flujo{};
  int r = deflateInit2(&flujo, ajustes.nivel, Z_DEFLATED, ajustes.ventana, ajustes.memoria,
                       ajustes.estrategia);
  if (r != Z_OK) FalloZlib("deflateInit2", r);
  // Each flush may add a few bytes beyond the bound of the content as a whole.
  std::vector<std::uint8_t> salida(deflateBound(&flujo, static_cast<uLong>(largo)) +
                                   64 * (tramos.size() + 1));
  flujo.next_out = salida.data();
  flujo.avail_out = static_cast<uInt>(salida.size());
  flujo.next_in = const_cast<Bytef*>(contenido);

  std::size_t resto = largo;
  for (const Tramo& tramo : tramos) {
    if (tramo.cambiar) {
      // Z_BUF_ERROR leaves the settings as they were, which is as good a stream.
      r = deflateParams(&flujo, tramo.nuevos.nivel, tramo.nuevos.estrategia);
      if (r != Z_OK && r != Z_BUF_ERROR) FalloZlib("deflateParams", r);
    }
    const std::size_t pieza = tramo.largo < resto ? tramo.largo : resto;
    flujo.avail_in = static_cast<uInt>(pieza);
    r = deflate(&flujo, tramo.vaciado);
    if (r != Z_OK && r != Z_BUF_ERROR) FalloZlib("deflate", r);
    if (flujo.avail_in != 0) FalloZlib("deflate (entrada sin consumir)", r);
    resto -= pieza;
  }
  flujo.avail_in = static_cast<uInt>(resto);
  r = deflate(&flujo, Z_FINISH);
  if (r != Z_STREAM_END) FalloZlib("deflate (Z_FINISH)", r);
  salida.resize(flujo.total_out);
  deflateEnd(&flujo);
  return salida;
}

}  // namespace tavelora::fuzz
