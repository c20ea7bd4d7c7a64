// reversionar: makes, from programs of this build, the other versions the update tests need.
//
//   reversionar version <origen.exe> <destino.exe> <a.b.c.d>
//       a copy whose file and product versions (the fixed part and the version strings) are
//       a.b.c.d instead of the build's; the new text must be as long as the old one.
//   reversionar paquete <instalador.exe> <destino.exe> <paquete.bin>
//       a copy of the installer that carries another package as its resource 210.
//
// Paths may be Windows paths or absolute Unix paths (reached through drive Z:), as the build
// passes them through the emulator.

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/manejadores.h"
#include "base/text.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr WORD kPackageResource = 210;
constexpr DWORD kFixedFileInfoSignature = 0xFEEF04BD;

std::wstring RutaWindows(std::wstring ruta) {
  if (ruta.starts_with(L"/")) ruta = L"Z:" + ruta;
  std::replace(ruta.begin(), ruta.end(), L'/', L'\\');
  return ruta;
}

Bytes LeerEntero(const std::wstring& ruta) {
  tavelora::UniqueHandle archivo(
      CreateFileW(ruta.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  LARGE_INTEGER tamano{};
  if (!archivo || !GetFileSizeEx(archivo.get(), &tamano) || tamano.QuadPart > 256 * 1024 * 1024)
    throw std::runtime_error("no se puede leer " + tavelora::Utf16ToUtf8(ruta));
  Bytes bytes(static_cast<std::size_t>(tamano.QuadPart));
  DWORD leidos = 0;
  if (!bytes.empty() &&
      (!ReadFile(archivo.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &leidos, nullptr) ||
       leidos != bytes.size()))
    throw std::runtime_error("lectura incompleta de " + tavelora::Utf16ToUtf8(ruta));
  return bytes;
}

struct Recurso {
  Bytes bytes;
  WORD idioma = 0;
};

// The program's resource of that type and id, with the language it is stored under.
Recurso LeerRecurso(const std::wstring& programa, LPCWSTR tipo, WORD id) {
  struct Modulo {
    HMODULE h;
    ~Modulo() { FreeLibrary(h); }
  } modulo{LoadLibraryExW(programa.c_str(), nullptr,
                          LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)};
  if (modulo.h == nullptr) throw std::runtime_error("no se puede abrir el programa");
  Recurso recurso;
  EnumResourceLanguagesW(
      modulo.h, tipo, MAKEINTRESOURCEW(id),
      [](HMODULE, LPCWSTR, LPCWSTR, WORD idioma, LONG_PTR dato) -> BOOL {
        *reinterpret_cast<WORD*>(dato) = idioma;
        return FALSE;
      },
      reinterpret_cast<LONG_PTR>(&recurso.idioma));
  HRSRC info = FindResourceExW(modulo.h, tipo, MAKEINTRESOURCEW(id), recurso.idioma);
  HGLOBAL cargado = info ? LoadResource(modulo.h, info) : nullptr;
  const void* datos = cargado ? LockResource(cargado) : nullptr;
  if (datos == nullptr) throw std::runtime_error("el programa no tiene ese recurso");
  const auto* inicio = static_cast<const std::uint8_t*>(datos);
  recurso.bytes.assign(inicio, inicio + SizeofResource(modulo.h, info));
  return recurso;
}

void Reemplazar(const std::wstring& destino, LPCWSTR tipo, WORD id, WORD idioma,
                const Bytes& bytes) {
  HANDLE actualizacion = BeginUpdateResourceW(destino.c_str(), FALSE);
  if (actualizacion == nullptr) throw std::runtime_error("BeginUpdateResourceW falló");
  if (!UpdateResourceW(actualizacion, tipo, MAKEINTRESOURCEW(id), idioma,
                       const_cast<std::uint8_t*>(bytes.data()), static_cast<DWORD>(bytes.size()))) {
    EndUpdateResourceW(actualizacion, TRUE);
    throw std::runtime_error("UpdateResourceW falló");
  }
  if (!EndUpdateResourceW(actualizacion, FALSE))
    throw std::runtime_error("EndUpdateResourceW falló");
}

std::vector<std::uint32_t> Numeros(const std::string& texto) {
  std::vector<std::uint32_t> numeros;
  std::size_t inicio = 0;
  while (true) {
    const std::size_t punto = texto.find('.', inicio);
    const std::string parte = texto.substr(inicio, punto - inicio);
    if (parte.empty() || parte.size() > 5 ||
        parte.find_first_not_of("0123456789") != std::string::npos)
      throw std::runtime_error("versión no válida: " + texto);
    numeros.push_back(static_cast<std::uint32_t>(std::stoul(parte)));
    if (numeros.back() > 0xFFFF) throw std::runtime_error("versión no válida: " + texto);
    if (punto == std::string::npos) break;
    inicio = punto + 1;
  }
  if (numeros.size() != 4) throw std::runtime_error("versión no válida: " + texto);
  return numeros;
}

void CambiarVersion(const std::wstring& origen, const std::wstring& destino,
                    const std::string& version) {
  const std::vector<std::uint32_t> n = Numeros(version);
  Recurso recurso = LeerRecurso(origen, RT_VERSION, 1);
  Bytes& bloque = recurso.bytes;

  // The fixed part: file and product versions.
  VS_FIXEDFILEINFO fijo{};
  std::size_t posicion = std::string::npos;
  for (std::size_t i = 0; i + sizeof fijo <= bloque.size(); i += 4) {
    DWORD firma = 0;
    std::memcpy(&firma, bloque.data() + i, sizeof firma);
    if (firma == kFixedFileInfoSignature) {
      posicion = i;
      break;
    }
  }
  if (posicion == std::string::npos) throw std::runtime_error("el programa no tiene versión fija");
  std::memcpy(&fijo, bloque.data() + posicion, sizeof fijo);
  const std::wstring anterior =
      tavelora::Utf8ToUtf16(std::to_string(HIWORD(fijo.dwFileVersionMS)) + "." +
                            std::to_string(LOWORD(fijo.dwFileVersionMS)) + "." +
                            std::to_string(HIWORD(fijo.dwFileVersionLS)) + "." +
                            std::to_string(LOWORD(fijo.dwFileVersionLS)));
  fijo.dwFileVersionMS = fijo.dwProductVersionMS = MAKELONG(n[1], n[0]);
  fijo.dwFileVersionLS = fijo.dwProductVersionLS = MAKELONG(n[3], n[2]);
  std::memcpy(bloque.data() + posicion, &fijo, sizeof fijo);

  // The version strings, replaced in place so that no length field of the block changes.
  const std::wstring nueva = tavelora::Utf8ToUtf16(version);
  if (nueva.size() != anterior.size())
    throw std::runtime_error("la versión nueva debe tener tantos caracteres como la anterior");
  const std::size_t largo = anterior.size() * sizeof(wchar_t);
  int reemplazos = 0;
  for (std::size_t i = 0; i + largo <= bloque.size(); i += 2) {
    if (std::memcmp(bloque.data() + i, anterior.data(), largo) == 0) {
      std::memcpy(bloque.data() + i, nueva.data(), largo);
      ++reemplazos;
    }
  }
  if (reemplazos == 0) throw std::runtime_error("el programa no tiene texto de versión");

  if (!CopyFileW(origen.c_str(), destino.c_str(), FALSE))
    throw std::runtime_error("no se puede copiar el programa");
  Reemplazar(destino, RT_VERSION, 1, recurso.idioma, bloque);
}

void CambiarPaquete(const std::wstring& instalador, const std::wstring& destino,
                    const std::wstring& paquete) {
  const Recurso actual = LeerRecurso(instalador, RT_RCDATA, kPackageResource);
  const Bytes bytes = LeerEntero(paquete);
  if (!CopyFileW(instalador.c_str(), destino.c_str(), FALSE))
    throw std::runtime_error("no se puede copiar el instalador");
  Reemplazar(destino, RT_RCDATA, kPackageResource, actual.idioma, bytes);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  try {
    const std::wstring orden = argc > 1 ? argv[1] : L"";
    if (argc == 5 && orden == L"version") {
      CambiarVersion(RutaWindows(argv[2]), RutaWindows(argv[3]), tavelora::Utf16ToUtf8(argv[4]));
    } else if (argc == 5 && orden == L"paquete") {
      CambiarPaquete(RutaWindows(argv[2]), RutaWindows(argv[3]), RutaWindows(argv[4]));
    } else {
      std::fputs(
          "uso: reversionar version <origen.exe> <destino.exe> <a.b.c.d>\n"
          "     reversionar paquete <instalador.exe> <destino.exe> <paquete.bin>\n",
          stderr);
      return 2;
    }
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "reversionar: %s\n", error.what());
    return 1;
  }
}
