// mutar_paquete: a mutation loop for the package reader, which needs Windows (it hashes through
// CNG) and so runs under Wine instead of under libFuzzer.
//
//   mutar_paquete [--segundos N | --iteraciones N] [--semilla S] [--hallazgos carpeta]
//                 [paquete...]
//   mutar_paquete --juzgar entrada
//
// Starts from valid packages (a few made here with different compressions, names and spans, plus
// the files given), damages them (bits, bytes, 32-bit fields, cuts, insertions, splices, the
// fields of the container by name, and streams whose digest is then made to match), and hands
// each result to DecodePackage. Every result must be either a package that an independent walk
// of the container confirms (same names, each entry as long as its record says, with the SHA-256
// the record stores, and the bytes zlib decodes), or one of the reader's own messages. Another
// exception, another message or a crash stops the loop; the input is written to the findings
// folder, and the seed and iteration printed reproduce it. Paths may be Unix paths (drive Z:).

#include <windows.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <typeinfo>
#include <vector>

#include "base/path_rules.h"
#include "base/sha256.h"
#include "herramientas/empaquetador/escritor.h"
#include "paquete/package.h"

namespace {

using tavelora::empaquetador::Archivo;
using tavelora::empaquetador::Bytes;
namespace escritor = tavelora::empaquetador;

constexpr std::size_t kLimite = 67108864;

// The reader's messages; nothing else may come out of it.
constexpr const char* kMensajes[] = {
    "El paquete del instalador no es válido.",
    "Paquete cortado.",
    "Tamaño del paquete no válido.",
    "El SHA-256 del contenido no coincide: no se ha escrito ningún archivo.",
    "Sobran bytes en el paquete.",
    "Lista de extras del paquete no válida.",
    "Nombre de extra del paquete no válido.",
    "Texto UTF-8 no valido.",
    "Nombre de extra del paquete no admitido.",
    "Extra repetido en el paquete.",
};
constexpr const wchar_t* kFijos[] = {L"TaveloraAgente.exe", L"TaveloraNativoServicio.exe",
                                     L"TaveloraNativoEscritorio.exe", L"LEEME.txt"};

// ---------------------------------------------------------------------------------------------
// An independent walk of the container: where each field lies, without judging the streams.

struct Registro {
  std::size_t campo = 0;  // offset of the raw size; the stored size follows, then the digest
  std::uint32_t crudo = 0;
  std::uint32_t guardado = 0;
  std::size_t flujo = 0;  // offset of the stream
};

struct Disposicion {
  std::vector<Registro> registros;
  std::size_t etiqueta = 0;               // offset of the extras tag; 0 when there is none
  std::vector<std::size_t> camposNombre;  // offset of each extra's name length
  std::vector<std::string> nombres;       // the extras' names as stored
};

std::uint32_t LeerU32(const Bytes& p, std::size_t en) {
  return std::uint32_t{p[en]} | std::uint32_t{p[en + 1]} << 8 | std::uint32_t{p[en + 2]} << 16 |
         std::uint32_t{p[en + 3]} << 24;
}

void PonerU32(Bytes& p, std::size_t en, std::uint32_t valor) {
  for (int i = 0; i < 4; ++i) p[en + i] = static_cast<std::uint8_t>(valor >> (8 * i));
}

// Nothing when the bytes do not form a container: fields past the end, zero or too large sizes,
// a wrong tag or count, a bad name length, bytes left over.
std::optional<Disposicion> Recorrer(const Bytes& p) {
  if (p.size() < 8 || p.size() > kLimite || std::memcmp(p.data(), escritor::kMagia.data(), 8) != 0)
    return std::nullopt;
  Disposicion d;
  std::size_t pos = 8;
  std::uint64_t total = 0;
  const auto registro = [&]() -> bool {
    if (p.size() - pos < 8) return false;
    Registro r{pos, LeerU32(p, pos), LeerU32(p, pos + 4), pos + 40};
    total += r.crudo;
    if (r.crudo == 0 || total > kLimite || p.size() - pos - 8 < 32 ||
        r.guardado > p.size() - pos - 40)
      return false;
    d.registros.push_back(r);
    pos = r.flujo + r.guardado;
    return true;
  };
  for (int i = 0; i < 4; ++i)
    if (!registro()) return std::nullopt;
  if (pos == p.size()) return d;
  if (p.size() - pos < 12 || std::memcmp(p.data() + pos, escritor::kEtiquetaExtras.data(), 8) != 0)
    return std::nullopt;
  d.etiqueta = pos;
  const std::uint32_t cuenta = LeerU32(p, pos + 8);
  if (cuenta == 0 || cuenta > 64) return std::nullopt;
  pos += 12;
  for (std::uint32_t i = 0; i < cuenta; ++i) {
    if (p.size() - pos < 4) return std::nullopt;
    const std::uint32_t largo = LeerU32(p, pos);
    if (largo == 0 || largo > 600 || largo > p.size() - pos - 4) return std::nullopt;
    d.camposNombre.push_back(pos);
    d.nombres.emplace_back(reinterpret_cast<const char*>(p.data() + pos + 4), largo);
    pos += 4 + largo;
    if (!registro()) return std::nullopt;
  }
  if (pos != p.size()) return std::nullopt;
  return d;
}

// ---------------------------------------------------------------------------------------------
// zlib as the second opinion on a stream.

enum class Zlib { kCompleto, kRechazoPorCodigos, kRechazo };

// Decodes with at most `limite` bytes of output. The reader accepts incomplete code sets on
// purpose; zlib refuses them with one of three messages.
Zlib InflarConZlib(const std::uint8_t* flujo, std::size_t largo, std::size_t limite,
                   Bytes& salida) {
  salida.assign(limite + 1, 0);
  z_stream z{};
  if (inflateInit(&z) != Z_OK) throw std::logic_error("inflateInit");
  z.next_in = const_cast<Bytef*>(flujo);
  z.avail_in = static_cast<uInt>(largo);
  z.next_out = salida.data();
  z.avail_out = static_cast<uInt>(salida.size());
  const int r = inflate(&z, Z_FINISH);
  const std::string mensaje = z.msg != nullptr ? z.msg : "";
  salida.resize(z.total_out);
  inflateEnd(&z);
  if (r == Z_STREAM_END && salida.size() <= limite) return Zlib::kCompleto;
  if (mensaje == "invalid code lengths set" || mensaje == "invalid literal/lengths set" ||
      mensaje == "invalid distances set")
    return Zlib::kRechazoPorCodigos;
  return Zlib::kRechazo;
}

// ---------------------------------------------------------------------------------------------
// The judgement of one result.

// Empty when a decoded package is what the container holds; else what is wrong.
std::string ComprobarAceptado(const Bytes& p, const tavelora::PackageContents& contenido) {
  const std::optional<Disposicion> d = Recorrer(p);
  if (!d) return "aceptado, pero no es un contenedor bien formado";
  if (contenido.size() != d->registros.size()) return "número de entradas distinto";
  for (std::size_t i = 0; i < contenido.size(); ++i) {
    const tavelora::PackageEntry& entrada = contenido[i];
    if (i < 4) {
      if (entrada.name != kFijos[i]) return "nombre fijo distinto";
    } else {
      const std::string& guardado = d->nombres[i - 4];
      if (entrada.name != std::wstring(guardado.begin(), guardado.end()))
        return "nombre de extra distinto del guardado";
      if (!tavelora::IsAllowedExtraName(entrada.name)) return "nombre de extra no admitido";
      for (std::size_t j = 4; j < i; ++j)
        if (tavelora::EqualsIgnoringAsciiCase(contenido[j].name, entrada.name))
          return "extra repetido";
    }
    const Registro& r = d->registros[i];
    if (entrada.bytes.size() != r.crudo) return "tamaño distinto del registro";
    const tavelora::Sha256Digest resumen =
        tavelora::Sha256Of(entrada.bytes.data(), entrada.bytes.size());
    if (!std::equal(resumen.begin(), resumen.end(), p.begin() + r.campo + 8))
      return "SHA-256 distinto del registro";
    Bytes deZlib;
    const Zlib z = InflarConZlib(p.data() + r.flujo, r.guardado, r.crudo, deZlib);
    if (z == Zlib::kRechazo || (z == Zlib::kCompleto && deZlib != entrada.bytes))
      return "zlib no da los mismos bytes";
  }
  return {};
}

struct Resultado {
  bool aceptado = false;
  std::string mensaje;  // the reader's message, or what is wrong
  bool fallo = false;
};

Resultado Juzgar(const Bytes& p) {
  Resultado r;
  try {
    const tavelora::PackageContents contenido = tavelora::DecodePackage(p.data(), p.size());
    r.aceptado = true;
    r.mensaje = ComprobarAceptado(p, contenido);
    r.fallo = !r.mensaje.empty();
  } catch (const std::exception& e) {
    r.mensaje = e.what();
    r.fallo = typeid(e) != typeid(std::runtime_error) ||
              std::none_of(std::begin(kMensajes), std::end(kMensajes),
                           [&](const char* m) { return r.mensaje == m; });
    if (r.fallo) r.mensaje = std::string("excepción ") + typeid(e).name() + ": " + r.mensaje;
  } catch (...) {
    r.fallo = true;
    r.mensaje = "excepción que no deriva de std::exception";
  }
  return r;
}

// ---------------------------------------------------------------------------------------------
// The valid packages to start from.

Bytes Texto(std::string_view texto) {
  return Bytes(texto.begin(), texto.end());
}

Bytes Pseudoaleatorio(std::size_t largo, std::uint32_t semilla) {
  std::mt19937 rng(semilla);
  Bytes b(largo);
  for (std::uint8_t& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

Bytes Comprimir(const Bytes& contenido, int nivel, int estrategia) {
  z_stream z{};
  if (deflateInit2(&z, nivel, Z_DEFLATED, 15, 8, estrategia) != Z_OK)
    throw std::logic_error("deflateInit2");
  Bytes salida(deflateBound(&z, static_cast<uLong>(contenido.size())));
  z.next_in = const_cast<Bytef*>(contenido.data());
  z.avail_in = static_cast<uInt>(contenido.size());
  z.next_out = salida.data();
  z.avail_out = static_cast<uInt>(salida.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::logic_error("deflate");
  salida.resize(z.total_out);
  deflateEnd(&z);
  return salida;
}

// Four records compressed each its own way (stored blocks, fixed codes, Huffman only, runs),
// one with a stored span longer than its stream, and extras whose names sit at the rule's edges.
Bytes PaqueteVariado() {
  const Bytes contenidos[] = {Pseudoaleatorio(3000, 1), Texto("s"), Bytes(5000, 'z'),
                              Texto("Léeme: línea\r\notra línea\r\n")};
  const std::pair<int, int> ajustes[] = {
      {0, Z_DEFAULT_STRATEGY}, {9, Z_FIXED}, {6, Z_RLE}, {1, Z_HUFFMAN_ONLY}};
  Bytes p;
  escritor::AnadirBytes(p, escritor::kMagia);
  for (int i = 0; i < 4; ++i) {
    Bytes flujo = Comprimir(contenidos[i], ajustes[i].first, ajustes[i].second);
    if (i == 1) flujo.insert(flujo.end(), {0xDE, 0xAD, 0xBE, 0xEF});
    escritor::AnadirRegistroCrudo(p, static_cast<std::uint32_t>(contenidos[i].size()),
                                  tavelora::Sha256Of(contenidos[i].data(), contenidos[i].size()),
                                  flujo);
  }
  const std::string nombres[] = {"licencias-terceros.TXT", "codigo-mpl\\" + std::string(189, 'n'),
                                 "codigo-mpl\\a.b\\-_\\x"};
  escritor::AnadirCabeceraExtras(p, 3);
  for (const std::string& nombre : nombres) {
    escritor::AnadirNombreExtra(p, nombre);
    escritor::AnadirRegistro(p, Texto("extra " + nombre));
  }
  return p;
}

std::vector<Bytes> PaquetesPropios() {
  std::vector<Bytes> paquetes;
  const std::vector<Archivo> fijos = {{"", Texto("agente")},
                                      {"", Pseudoaleatorio(700, 2)},
                                      {"", Texto("escritorio escritorio escritorio")},
                                      {"", Texto("LEEME")}};
  paquetes.push_back(escritor::EscribirPaquete(fijos));
  std::vector<Archivo> conExtras = fijos;
  conExtras.push_back({"LICENCIAS-TERCEROS.txt", Texto("avisos")});
  for (int i = 0; i < 6; ++i)
    conExtras.push_back({"codigo-mpl\\escritorio\\src\\f" + std::to_string(i) + ".cpp",
                         Texto("int f" + std::to_string(i) + "() { return 0; }\n")});
  paquetes.push_back(escritor::EscribirPaquete(conExtras));
  paquetes.push_back(PaqueteVariado());
  return paquetes;
}

std::wstring RutaWindows(std::wstring ruta) {
  if (ruta.starts_with(L"/")) ruta = L"Z:" + ruta;
  std::replace(ruta.begin(), ruta.end(), L'/', L'\\');
  return ruta;
}

Bytes LeerArchivo(const std::wstring& ruta) {
  std::ifstream archivo(std::filesystem::path(RutaWindows(ruta)), std::ios::binary);
  Bytes bytes((std::istreambuf_iterator<char>(archivo)), std::istreambuf_iterator<char>());
  if (!archivo.eof() && !archivo) throw std::runtime_error("no se puede leer un paquete dado");
  return bytes;
}

// ---------------------------------------------------------------------------------------------
// Mutations.

using Azar = std::mt19937_64;

std::size_t Hasta(Azar& azar, std::size_t n) {  // 0 to n - 1; n > 0
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(azar);
}

template <typename T, std::size_t N>
T Uno(Azar& azar, const T (&valores)[N]) {
  return valores[Hasta(azar, N)];
}

constexpr std::uint8_t kBytesInteresantes[] = {0x00, 0x01, 0x7F, 0x80, 0xFF, '.', ' ', '\\',
                                               '/',  ':',  0xC3, 0xE2, 'a',  'A', 0x20};

std::uint32_t U32Interesante(Azar& azar, std::uint32_t actual, std::size_t tamano) {
  // clang-format off
  const std::uint32_t valores[] = {
      0, 1, 2, 4, 11, 12, 63, 64, 65, 199, 200, 201, 599, 600, 601,
      actual - 1, actual + 1, actual * 2,
      static_cast<std::uint32_t>(tamano), static_cast<std::uint32_t>(tamano - 1),
      67108863, 67108864, 67108865, 0x7FFFFFFF, 0x80000000, 0xFFFFFFF0, 0xFFFFFFFF};
  // clang-format on
  return Uno(azar, valores);
}

// One blind change anywhere in the bytes.
void MutarBytes(Bytes& p, Azar& azar, const std::vector<Bytes>& otros) {
  const std::size_t n = p.size();
  switch (n == 0 ? 6 : Hasta(azar, 9)) {
    case 0:
      p[Hasta(azar, n)] ^= static_cast<std::uint8_t>(1u << Hasta(azar, 8));
      break;
    case 1:
      p[Hasta(azar, n)] = static_cast<std::uint8_t>(azar());
      break;
    case 2:
      p[Hasta(azar, n)] = Uno(azar, kBytesInteresantes);
      break;
    case 3:
      if (n >= 4) {
        const std::size_t en = Hasta(azar, n - 3);
        PonerU32(p, en, U32Interesante(azar, LeerU32(p, en), n));
      }
      break;
    case 4:
      p.resize(Hasta(azar, n + 1));
      break;
    case 5: {
      const std::size_t desde = Hasta(azar, n);
      p.erase(p.begin() + desde,
              p.begin() + desde + 1 + Hasta(azar, std::min<std::size_t>(64, n - desde)));
      break;
    }
    case 6: {
      Bytes nuevos(1 + Hasta(azar, 16));
      for (std::uint8_t& b : nuevos) b = static_cast<std::uint8_t>(azar());
      p.insert(p.begin() + Hasta(azar, n + 1), nuevos.begin(), nuevos.end());
      break;
    }
    case 7: {  // a piece of the package copied elsewhere in it
      const std::size_t desde = Hasta(azar, n);
      const Bytes pieza(p.begin() + desde,
                        p.begin() + desde + 1 + Hasta(azar, std::min<std::size_t>(256, n - desde)));
      p.insert(p.begin() + Hasta(azar, n + 1), pieza.begin(), pieza.end());
      break;
    }
    default: {  // the head of this package and the tail of another
      const Bytes& otro = otros[Hasta(azar, otros.size())];
      const std::size_t corte = Hasta(azar, n + 1);
      const std::size_t desde = Hasta(azar, otro.size() + 1);
      p.resize(corte);
      p.insert(p.end(), otro.begin() + desde, otro.end());
      break;
    }
  }
}

// One change aimed at a field of the container as the original package lays it out.
void MutarCampo(Bytes& p, Azar& azar, const Disposicion& d) {
  const Registro& r = d.registros[Hasta(azar, d.registros.size())];
  switch (Hasta(azar, 6)) {
    case 0:
      PonerU32(p, r.campo, U32Interesante(azar, r.crudo, p.size()));
      break;
    case 1:
      PonerU32(p, r.campo + 4, U32Interesante(azar, r.guardado, p.size()));
      break;
    case 2:
      p[r.campo + 8 + Hasta(azar, 32)] ^= static_cast<std::uint8_t>(1u << Hasta(azar, 8));
      break;
    case 3:
      if (d.etiqueta != 0) {
        if (azar() % 2 != 0)
          p[d.etiqueta + Hasta(azar, 8)] ^= 0x20;
        else
          PonerU32(p, d.etiqueta + 8, U32Interesante(azar, LeerU32(p, d.etiqueta + 8), 64));
      }
      break;
    default:
      if (!d.camposNombre.empty()) {
        const std::size_t i = Hasta(azar, d.camposNombre.size());
        const std::size_t campo = d.camposNombre[i];
        const std::size_t j = Hasta(azar, d.camposNombre.size());
        switch (Hasta(azar, 3)) {
          case 0:
            PonerU32(p, campo, U32Interesante(azar, LeerU32(p, campo), d.nombres[i].size()));
            break;
          case 1:
            p[campo + 4 + Hasta(azar, d.nombres[i].size())] = Uno(azar, kBytesInteresantes);
            break;
          default:  // another extra's name, in other letter case where it has letters
            if (d.nombres[j].size() == d.nombres[i].size())
              for (std::size_t k = 0; k < d.nombres[j].size(); ++k) {
                char c = d.nombres[j][k];
                if (azar() % 2 == 0 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
                  c ^= 0x20;
                p[campo + 4 + k] = static_cast<std::uint8_t>(c);
              }
            break;
        }
      }
      break;
  }
}

// Damages one record's stream in place and, when zlib still decodes it completely, makes the
// record's size and digest match what zlib decoded: the reader must then accept the package.
bool MutarFlujo(Bytes& p, Azar& azar, const Disposicion& d) {
  const Registro& r = d.registros[Hasta(azar, d.registros.size())];
  if (r.guardado == 0) return false;
  const std::size_t cambios = 1 + Hasta(azar, 3);
  for (std::size_t i = 0; i < cambios; ++i)
    p[r.flujo + Hasta(azar, r.guardado)] ^= static_cast<std::uint8_t>(1u << Hasta(azar, 8));
  Bytes deZlib;
  const std::size_t limite = std::min<std::size_t>(kLimite, std::size_t{r.crudo} * 2 + 65536);
  if (InflarConZlib(p.data() + r.flujo, r.guardado, limite, deZlib) != Zlib::kCompleto ||
      deZlib.empty())
    return false;
  std::uint64_t total = deZlib.size();
  for (const Registro& otro : d.registros)
    if (&otro != &r) total += otro.crudo;
  if (total > kLimite) return false;
  PonerU32(p, r.campo, static_cast<std::uint32_t>(deZlib.size()));
  const tavelora::Sha256Digest resumen = tavelora::Sha256Of(deZlib.data(), deZlib.size());
  std::copy(resumen.begin(), resumen.end(), p.begin() + r.campo + 8);
  return true;
}

// ---------------------------------------------------------------------------------------------
// The loop.

const Bytes* gEntradaActual = nullptr;  // for the crash handler only
std::wstring gHallazgos = L".";

void GuardarHallazgo(const Bytes& p, const std::string& nombre) {
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(gHallazgos), error);
  const std::wstring ruta = gHallazgos + L"\\" + std::wstring(nombre.begin(), nombre.end());
  std::ofstream archivo(std::filesystem::path(ruta), std::ios::binary);
  archivo.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
  archivo.close();
  if (archivo)
    std::fprintf(stderr, "entrada guardada en %ls\n", ruta.c_str());
  else
    std::fprintf(stderr, "no se pudo guardar la entrada en %ls\n", ruta.c_str());
}

std::uint64_t gSemilla = 0;
std::uint64_t gIteracion = 0;

LONG WINAPI AlCaer(EXCEPTION_POINTERS* excepcion) {
  std::fprintf(stderr, "CAÍDA: excepción 0x%08lX en la iteración %llu (semilla %llu)\n",
               excepcion->ExceptionRecord->ExceptionCode,
               static_cast<unsigned long long>(gIteracion),
               static_cast<unsigned long long>(gSemilla));
  if (gEntradaActual != nullptr)
    GuardarHallazgo(*gEntradaActual, "caida-" + std::to_string(gSemilla) + "-" +
                                         std::to_string(gIteracion) + ".bin");
  std::fflush(stderr);
  return EXCEPTION_EXECUTE_HANDLER;
}

std::uint64_t SemillaNueva() {
  std::random_device dispositivo;
  return (std::uint64_t{dispositivo()} << 32) ^ dispositivo() ^ GetTickCount64();
}

int Ejecutar(int argc, wchar_t** argv) {
  std::uint64_t segundos = 20;
  std::uint64_t iteraciones = 0;
  gSemilla = SemillaNueva();
  std::vector<Bytes> bases = PaquetesPropios();
  const std::size_t propios = bases.size();
  for (int i = 1; i < argc; ++i) {
    const std::wstring arg = argv[i];
    const bool conValor = i + 1 < argc;
    if (arg == L"--segundos" && conValor) {
      segundos = std::stoull(argv[++i]);
    } else if (arg == L"--iteraciones" && conValor) {
      iteraciones = std::stoull(argv[++i]);
    } else if (arg == L"--semilla" && conValor) {
      gSemilla = std::stoull(argv[++i]);
    } else if (arg == L"--hallazgos" && conValor) {
      gHallazgos = RutaWindows(argv[++i]);
    } else if (arg == L"--juzgar" && conValor) {
      // One saved input, judged again: what the reader says of it, and whether that is allowed.
      const Resultado r = Juzgar(LeerArchivo(argv[++i]));
      std::printf("%s: %s\n",
                  r.fallo      ? "FALLO"
                  : r.aceptado ? "aceptado"
                               : "rechazado",
                  r.mensaje.c_str());
      return r.fallo ? 1 : 0;
    } else if (arg.starts_with(L"--")) {
      std::fputs(
          "uso: mutar_paquete [--segundos N | --iteraciones N] [--semilla S] "
          "[--hallazgos carpeta] [paquete...]\n",
          stderr);
      return 2;
    } else {
      bases.push_back(LeerArchivo(arg));
    }
  }

  std::vector<Disposicion> disposiciones;
  for (const Bytes& base : bases) {
    const std::optional<Disposicion> d = Recorrer(base);
    const Resultado r = Juzgar(base);
    if (!d || !r.aceptado || r.fallo) {
      std::fprintf(stderr, "un paquete de partida no es válido: %s\n", r.mensaje.c_str());
      return 1;
    }
    disposiciones.push_back(*d);
  }

  std::printf("mutar_paquete: semilla %llu, %zu paquetes de partida\n",
              static_cast<unsigned long long>(gSemilla), bases.size());
  std::fflush(stdout);
  SetUnhandledExceptionFilter(AlCaer);

  std::map<std::string, std::uint64_t> cuentas;
  const std::uint64_t inicio = GetTickCount64();
  for (gIteracion = 0;; ++gIteracion) {
    if (iteraciones != 0 ? gIteracion >= iteraciones : GetTickCount64() - inicio >= segundos * 1000)
      break;
    // Each iteration has its own generator, so that the seed and the iteration reproduce it.
    Azar azar(gSemilla * 0x9E3779B97F4A7C15ull + gIteracion);
    // The packages given are large, and decoding one costs as much as hundreds of the small
    // ones made here: they take one iteration in 64.
    const std::size_t cual = propios < bases.size() && azar() % 64 == 0
                                 ? propios + Hasta(azar, bases.size() - propios)
                                 : Hasta(azar, propios);
    Bytes p = bases[cual];
    bool debeAceptar = false;
    if (azar() % 5 == 0) {
      debeAceptar = MutarFlujo(p, azar, disposiciones[cual]);
    } else {
      const std::size_t cambios = 1 + Hasta(azar, 4);
      for (std::size_t i = 0; i < cambios; ++i) {
        if (azar() % 2 == 0 && p.size() == bases[cual].size())
          MutarCampo(p, azar, disposiciones[cual]);
        else
          MutarBytes(p, azar, bases);
      }
    }

    gEntradaActual = &p;
    Resultado r = Juzgar(p);
    gEntradaActual = nullptr;
    if (debeAceptar && !r.aceptado) {
      r.fallo = true;
      r.mensaje = "rechaza un flujo que zlib descomprime: " + r.mensaje;
    }
    if (r.fallo) {
      std::fprintf(stderr, "FALLO en la iteración %llu (semilla %llu): %s\n",
                   static_cast<unsigned long long>(gIteracion),
                   static_cast<unsigned long long>(gSemilla), r.mensaje.c_str());
      GuardarHallazgo(
          p, "fallo-" + std::to_string(gSemilla) + "-" + std::to_string(gIteracion) + ".bin");
      return 1;
    }
    ++cuentas[!r.aceptado   ? r.mensaje
              : debeAceptar ? "(aceptado, con un flujo dañado y su resumen rehecho)"
                            : "(aceptado)"];
  }

  std::printf("mutar_paquete: %llu paquetes, ningún fallo\n",
              static_cast<unsigned long long>(gIteracion));
  for (const auto& [mensaje, cuenta] : cuentas)
    std::printf("  %8llu  %s\n", static_cast<unsigned long long>(cuenta), mensaje.c_str());
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  try {
    return Ejecutar(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mutar_paquete: %s\n", e.what());
    return 2;
  }
}
