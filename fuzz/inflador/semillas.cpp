// Writes the seed corpus of the inflater's fuzz targets:
//
//   semillas_inflar <carpeta-diferencial> <carpeta-ida-vuelta>
//
// The differential target gets every sample compressed by zlib at every level (0 to 9), with
// every strategy and every window size (8 to 15), each distinct stream once; the round-trip
// target gets the samples themselves. The samples are made here, the same on every run: nothing,
// one byte, text whose repeats lie at every distance up to a few kilobytes, noise, long runs, and
// a mix of all three.

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/inflador/compresor.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Texto() {
  const char* frases[] = {"El agente de Tavelora espera a que alguien le pida ayuda. ",
                          "La ventana del instalador muestra el paso en curso. ",
                          "Cada archivo del paquete se comprueba con su SHA-256; ",
                          "nada se escribe si una comprobación falla.\r\n",
                          "Árbol, canción, pingüino, año: texto con acentos. "};
  Bytes texto;
  std::uint32_t estado = 7;
  while (texto.size() < 6000) {
    estado = estado * 1103515245u + 12345u;
    const std::string frase = frases[(estado >> 16) % 5];
    texto.insert(texto.end(), frase.begin(), frase.end());
    // A number now and then, so that repeats are not all whole sentences.
    if ((estado >> 8) % 3 == 0) {
      const std::string numero = std::to_string(estado % 100000) + " ";
      texto.insert(texto.end(), numero.begin(), numero.end());
    }
  }
  return texto;
}

Bytes Ruido(std::size_t largo, std::uint32_t estado) {
  Bytes ruido(largo);
  for (std::uint8_t& b : ruido) {
    estado ^= estado << 13;
    estado ^= estado >> 17;
    estado ^= estado << 5;
    b = static_cast<std::uint8_t>(estado);
  }
  return ruido;
}

Bytes Rachas() {
  Bytes rachas(3000, 0);
  for (int i = 0; i < 600; ++i) rachas.push_back(static_cast<std::uint8_t>("ab"[i % 2]));
  rachas.insert(rachas.end(), 700, 0xFF);
  return rachas;
}

Bytes Mezcla() {
  Bytes mezcla = Texto();
  mezcla.resize(2500);
  const Bytes ruido = Ruido(1500, 99);
  mezcla.insert(mezcla.end(), ruido.begin(), ruido.end());
  const Bytes rachas = Rachas();
  mezcla.insert(mezcla.end(), rachas.begin(), rachas.begin() + 1200);
  const Bytes texto = Texto();
  mezcla.insert(mezcla.end(), texto.begin(), texto.begin() + 2500);
  return mezcla;
}

void Escribir(const std::filesystem::path& archivo, const Bytes& bytes) {
  std::ofstream salida(archivo, std::ios::binary | std::ios::trunc);
  salida.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  if (!salida) {
    std::fprintf(stderr, "semillas_inflar: no se puede escribir %s\n", archivo.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("uso: semillas_inflar <carpeta-diferencial> <carpeta-ida-vuelta>\n", stderr);
    return 2;
  }
  const std::filesystem::path diferencial = argv[1];
  const std::filesystem::path idaVuelta = argv[2];
  std::filesystem::create_directories(diferencial);
  std::filesystem::create_directories(idaVuelta);

  const std::vector<std::pair<const char*, Bytes>> muestras = {
      {"vacio", {}},        {"un-byte", {'T'}},  {"texto", Texto()}, {"ruido", Ruido(2000, 1)},
      {"rachas", Rachas()}, {"mezcla", Mezcla()}};
  const std::pair<const char*, int> estrategias[] = {{"normal", Z_DEFAULT_STRATEGY},
                                                     {"filtrada", Z_FILTERED},
                                                     {"huffman", Z_HUFFMAN_ONLY},
                                                     {"rle", Z_RLE},
                                                     {"fija", Z_FIXED}};

  std::set<Bytes> vistos;
  for (const auto& [nombre, contenido] : muestras) {
    Escribir(idaVuelta / nombre, contenido);
    for (int nivel = 0; nivel <= 9; ++nivel)
      for (const auto& [estrategia, valor] : estrategias)
        for (int ventana = 8; ventana <= 15; ++ventana) {
          tavelora::fuzz::AjustesZlib ajustes;
          ajustes.nivel = nivel;
          ajustes.estrategia = valor;
          ajustes.ventana = ventana;
          Bytes flujo = tavelora::fuzz::Comprimir(contenido.data(), contenido.size(), ajustes);
          if (!vistos.insert(flujo).second) continue;
          Escribir(diferencial / (std::string(nombre) + "-n" + std::to_string(nivel) + "-" +
                                  estrategia + "-v" + std::to_string(ventana)),
                   flujo);
        }
  }
  std::printf("semillas_inflar: %zu flujos distintos, %zu muestras\n", vistos.size(),
              muestras.size());
  return 0;
}
