#include "sustitutos/acciones-fallo/permisos.h"

#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sustitutos/comun/importaciones.h"

namespace tavelora::sustitutos {

namespace {

constexpr wchar_t kClave[] = L"SOFTWARE\\TaveloraSustitutos\\Permisos";
constexpr int kProfundidadMaxima = 64;

// The descriptors of a fresh Windows 10/11 system drive, as `icacls` and `Get-Acl` show them
// there (the root, ProgramData and Program Files have explicit, protected DACLs; everything
// else inherits). The root: Administrators and SYSTEM full control, Users read and execute,
// Authenticated Users "create folders" on the root itself and "Modify" on everything made in it,
// TrustedInstaller its owner. ProgramData: SYSTEM and Administrators full control, CREATOR OWNER
// full control of what they make, Users read and execute everywhere and "write data, append
// data, write attributes" on every folder (create files and folders: "Users:(CI)(WD,AD,WEA,WA)").
// Program Files: TrustedInstaller full control of it and of every folder below, SYSTEM and
// Administrators "Modify" on it and full control below, Users and the application packages read
// and execute. The SID of NT SERVICE\TrustedInstaller is the service SID of "TrustedInstaller"
// ("Well-known SIDs", learn.microsoft.com/windows/win32/secauthz/well-known-sids, service SIDs).
#define TAVELORA_TI L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
constexpr wchar_t kTrustedInstaller[] = TAVELORA_TI;
// clang-format off
constexpr wchar_t kSddlRaiz[] =
    L"O:" TAVELORA_TI L"G:" TAVELORA_TI
    L"D:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)"
    L"(A;OICIIO;SDGXGWGR;;;AU)(A;;0x4;;;AU)";
constexpr wchar_t kSddlProgramData[] =
    L"O:SYG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;GA;;;CO)"
    L"(A;OICI;0x1200a9;;;BU)(A;CI;0x116;;;BU)";
// Program Files and Program Files (x86) alike.
constexpr wchar_t kSddlProgramFiles[] =
    L"O:" TAVELORA_TI L"G:" TAVELORA_TI
    L"D:PAI(A;;FA;;;" TAVELORA_TI L")(A;CIIO;GA;;;" TAVELORA_TI L")"
    L"(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)"
    L"(A;;0x1200a9;;;BU)(A;OICIIO;GXGR;;;BU)(A;OICIIO;GA;;;CO)"
    L"(A;;0x1200a9;;;AC)(A;OICIIO;GXGR;;;AC)";
// clang-format on
#undef TAVELORA_TI
struct Raiz {
  const wchar_t* ruta;  // lower case, as Clave() gives it
  const wchar_t* sddl;
};
constexpr Raiz kRaices[] = {
    {L"c:", kSddlRaiz},
    {L"c:\\programdata", kSddlProgramData},
    {L"c:\\program files", kSddlProgramFiles},
    {L"c:\\program files (x86)", kSddlProgramFiles},
};
// Top folders of C:\ whose own descriptors are not answered here (Wine's read-back stays).
constexpr const wchar_t* kFueraDelModelo[] = {L"c:\\windows", L"c:\\users"};

// What is kept for an item the program made or secured.
enum Bandera : std::uint32_t {
  kHecho = 1,       // the program made it: its owner is the Administrators group
  kDueno = 2,       // an owner was set
  kDacl = 4,        // a DACL was set: `dacl` holds its own (not inherited) entries
  kProtegida = 8,   // that DACL takes nothing from the folder
  kCongelada = 16,  // `dacl` holds every entry as it stood: it no longer follows the folder
};
struct Registro {
  std::uint32_t banderas = 0;
  std::uint64_t indice = 0;
  std::vector<BYTE> dueno;  // a SID
  std::vector<BYTE> dacl;   // an ACL
};

decltype(&GetSecurityInfo) originalLeerPorManejador = nullptr;
decltype(&GetNamedSecurityInfoW) originalLeerPorNombre = nullptr;
decltype(&SetSecurityInfo) originalPonerPorManejador = nullptr;
decltype(&SetNamedSecurityInfoW) originalPonerPorNombre = nullptr;
decltype(&SetFileSecurityW) originalPonerEnArchivo = nullptr;
decltype(&CreateDirectoryW) originalCrearCarpeta = nullptr;
decltype(&SHCreateDirectoryExW) originalCrearCarpetas = nullptr;
decltype(&CreateFileW) originalCrearArchivo = nullptr;
decltype(&CopyFileW) originalCopiar = nullptr;
decltype(&MoveFileExW) originalMover = nullptr;
decltype(&MoveFileW) originalMoverSimple = nullptr;
decltype(&SetFileInformationByHandle) originalInformar = nullptr;
decltype(&DeleteFileW) originalBorrar = nullptr;
decltype(&RemoveDirectoryW) originalQuitarCarpeta = nullptr;

// ---- paths -------------------------------------------------------------------------------

// The key of an item: its full path in lower case, without "\\?\" and trailing backslashes.
std::wstring Clave(std::wstring_view ruta) {
  std::wstring texto(ruta);
  if (texto.rfind(L"\\\\?\\", 0) == 0) texto.erase(0, 4);
  std::vector<wchar_t> completa(32768);
  const DWORD largo = GetFullPathNameW(texto.c_str(), 32768, completa.data(), nullptr);
  if (largo > 0 && largo < 32768) texto.assign(completa.data(), largo);
  for (wchar_t& c : texto)
    if (c == L'/') c = L'\\';
  while (!texto.empty() && texto.back() == L'\\') texto.pop_back();
  if (!texto.empty()) CharLowerBuffW(texto.data(), static_cast<DWORD>(texto.size()));
  return texto;
}

std::wstring Padre(const std::wstring& clave) {
  const std::size_t separador = clave.rfind(L'\\');
  return separador == std::wstring::npos ? std::wstring() : clave.substr(0, separador);
}

bool Dentro(const std::wstring& clave, const std::wstring& carpeta) {
  return clave.size() > carpeta.size() && clave.compare(0, carpeta.size(), carpeta) == 0 &&
         clave[carpeta.size()] == L'\\';
}

const Raiz* RaizDe(const std::wstring& clave) {
  for (const Raiz& raiz : kRaices)
    if (clave == raiz.ruta) return &raiz;
  return nullptr;
}

bool EnModelo(const std::wstring& clave) {
  if (clave != L"c:" && !Dentro(clave, L"c:")) return false;
  for (const wchar_t* fuera : kFueraDelModelo)
    if (clave == fuera || Dentro(clave, fuera)) return false;
  return true;
}

std::wstring RutaDeManejador(HANDLE item) {
  std::vector<wchar_t> texto(32768);
  const DWORD largo =
      GetFinalPathNameByHandleW(item, texto.data(), 32768, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  return largo == 0 || largo >= 32768 ? std::wstring() : Clave({texto.data(), largo});
}

// The item's file index and whether it is a folder, read without following a link; nullopt when
// nothing is there.
struct Item {
  std::uint64_t indice;
  bool carpeta;
};
std::optional<Item> Examinar(const std::wstring& clave) {
  HANDLE item = CreateFileW(
      clave.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (item == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION informacion{};
  const bool leido = GetFileInformationByHandle(item, &informacion) != FALSE;
  CloseHandle(item);
  if (!leido) return std::nullopt;
  return Item{
      (static_cast<std::uint64_t>(informacion.nFileIndexHigh) << 32) | informacion.nFileIndexLow,
      (informacion.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0};
}

// ---- the registry store ------------------------------------------------------------------

HKEY AbrirAlmacen() {
  HKEY clave = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kClave, 0, nullptr, 0,
                      KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &clave,
                      nullptr) != ERROR_SUCCESS)
    return nullptr;
  return clave;
}

void Anexar(std::vector<BYTE>& datos, const void* desde, std::size_t largo) {
  const auto* bytes = static_cast<const BYTE*>(desde);
  datos.insert(datos.end(), bytes, bytes + largo);
}

std::optional<Registro> LeerValor(HKEY almacen, const std::wstring& clave) {
  DWORD largo = 0;
  DWORD tipo = 0;
  if (RegQueryValueExW(almacen, clave.c_str(), nullptr, &tipo, nullptr, &largo) != ERROR_SUCCESS ||
      tipo != REG_BINARY)
    return std::nullopt;
  std::vector<BYTE> datos(largo);
  if (RegQueryValueExW(almacen, clave.c_str(), nullptr, &tipo, datos.data(), &largo) !=
      ERROR_SUCCESS)
    return std::nullopt;
  Registro registro;
  std::size_t en = 0;
  auto tomar = [&](void* hacia, std::size_t cuanto) {
    if (en + cuanto > datos.size()) return false;
    std::memcpy(hacia, datos.data() + en, cuanto);
    en += cuanto;
    return true;
  };
  std::uint32_t largoDueno = 0;
  std::uint32_t largoDacl = 0;
  if (!tomar(&registro.banderas, 4) || !tomar(&registro.indice, 8) || !tomar(&largoDueno, 4))
    return std::nullopt;
  registro.dueno.resize(largoDueno);
  if (!tomar(registro.dueno.data(), largoDueno) || !tomar(&largoDacl, 4)) return std::nullopt;
  registro.dacl.resize(largoDacl);
  if (!tomar(registro.dacl.data(), largoDacl)) return std::nullopt;
  return registro;
}

void Escribir(const std::wstring& clave, const Registro& registro) {
  HKEY almacen = AbrirAlmacen();
  if (almacen == nullptr) return;
  std::vector<BYTE> datos;
  const auto largoDueno = static_cast<std::uint32_t>(registro.dueno.size());
  const auto largoDacl = static_cast<std::uint32_t>(registro.dacl.size());
  Anexar(datos, &registro.banderas, 4);
  Anexar(datos, &registro.indice, 8);
  Anexar(datos, &largoDueno, 4);
  Anexar(datos, registro.dueno.data(), largoDueno);
  Anexar(datos, &largoDacl, 4);
  Anexar(datos, registro.dacl.data(), largoDacl);
  RegSetValueExW(almacen, clave.c_str(), 0, REG_BINARY, datos.data(),
                 static_cast<DWORD>(datos.size()));
  RegCloseKey(almacen);
}

// Every kept item at the path or below it.
std::vector<std::pair<std::wstring, Registro>> LeerArbol(const std::wstring& clave) {
  std::vector<std::pair<std::wstring, Registro>> hallados;
  HKEY almacen = AbrirAlmacen();
  if (almacen == nullptr) return hallados;
  std::vector<wchar_t> nombre(32768);
  for (DWORD i = 0;; ++i) {
    DWORD largo = 32768;
    const LONG leido =
        RegEnumValueW(almacen, i, nombre.data(), &largo, nullptr, nullptr, nullptr, nullptr);
    if (leido == ERROR_NO_MORE_ITEMS) break;
    if (leido != ERROR_SUCCESS) continue;
    const std::wstring valor(nombre.data(), largo);
    if (valor != clave && !Dentro(valor, clave)) continue;
    if (auto registro = LeerValor(almacen, valor)) hallados.emplace_back(valor, *registro);
  }
  RegCloseKey(almacen);
  return hallados;
}

void Olvidar(const std::wstring& clave, bool conLoDeDentro) {
  HKEY almacen = AbrirAlmacen();
  if (almacen == nullptr) return;
  if (conLoDeDentro) {
    for (const auto& [valor, registro] : LeerArbol(clave)) RegDeleteValueW(almacen, valor.c_str());
  } else {
    RegDeleteValueW(almacen, clave.c_str());
  }
  RegCloseKey(almacen);
}

// What is kept for the item that is there now: a record of another item that once had the path
// (deleted behind the program's back) is not its.
std::optional<Registro> Leer(const std::wstring& clave, const Item& item) {
  HKEY almacen = AbrirAlmacen();
  if (almacen == nullptr) return std::nullopt;
  std::optional<Registro> registro = LeerValor(almacen, clave);
  RegCloseKey(almacen);
  if (registro && registro->indice != item.indice) return std::nullopt;
  return registro;
}

// ---- descriptors -------------------------------------------------------------------------

std::vector<BYTE> Sid(WELL_KNOWN_SID_TYPE tipo) {
  std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
  DWORD largo = SECURITY_MAX_SID_SIZE;
  if (!CreateWellKnownSid(tipo, nullptr, sid.data(), &largo)) return {};
  sid.resize(largo);
  return sid;
}

std::vector<BYTE> CopiaDeSid(PSID sid) {
  if (sid == nullptr || !IsValidSid(sid)) return {};
  const auto* bytes = static_cast<const BYTE*>(sid);
  return {bytes, bytes + GetLengthSid(sid)};
}

// The person signed in, who makes whatever was there before where users may make it: Wine's own
// user, whatever account the program's token is made to read as.
const std::vector<BYTE>& UsuarioDeLaSesion() {
  static const std::vector<BYTE> usuario = [] {
    std::vector<BYTE> sid;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return sid;
    std::vector<std::uint64_t> datos(64);
    DWORD largo = 0;
    // GetProcAddress: the real function, never what the program's import was pointed at.
    auto leer = reinterpret_cast<decltype(&GetTokenInformation)>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"advapi32.dll"), "GetTokenInformation")));
    if (leer != nullptr && leer(token, TokenUser, datos.data(),
                                static_cast<DWORD>(datos.size() * sizeof(std::uint64_t)), &largo))
      sid = CopiaDeSid(reinterpret_cast<TOKEN_USER*>(datos.data())->User.Sid);
    CloseHandle(token);
    return sid;
  }();
  return usuario;
}

bool EsDeConfianza(PSID sid) {
  static const std::vector<BYTE> ti = [] {
    PSID convertido = nullptr;
    std::vector<BYTE> sid;
    if (ConvertStringSidToSidW(kTrustedInstaller, &convertido)) {
      sid = CopiaDeSid(convertido);
      LocalFree(convertido);
    }
    return sid;
  }();
  return IsWellKnownSid(sid, WinLocalSystemSid) ||
         IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
         (!ti.empty() && EqualSid(sid, const_cast<BYTE*>(ti.data())));
}

// One entry of an ACL, as bytes, with its header at the front.
using Entrada = std::vector<BYTE>;

std::vector<Entrada> Entradas(const std::vector<BYTE>& acl) {
  std::vector<Entrada> entradas;
  if (acl.empty()) return entradas;
  auto* lista = reinterpret_cast<PACL>(const_cast<BYTE*>(acl.data()));
  for (DWORD i = 0; i < lista->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(lista, i, &ace)) break;
    const auto* bytes = static_cast<const BYTE*>(ace);
    entradas.emplace_back(bytes, bytes + static_cast<const ACE_HEADER*>(ace)->AceSize);
  }
  return entradas;
}

std::vector<BYTE> Lista(const std::vector<Entrada>& entradas) {
  DWORD largo = sizeof(ACL);
  for (const Entrada& entrada : entradas) largo += static_cast<DWORD>(entrada.size());
  largo = (largo + 3) & ~3u;
  std::vector<BYTE> acl(largo);
  auto* lista = reinterpret_cast<PACL>(acl.data());
  InitializeAcl(lista, largo, ACL_REVISION);
  for (const Entrada& entrada : entradas)
    AddAce(lista, ACL_REVISION, MAXDWORD, const_cast<BYTE*>(entrada.data()),
           static_cast<DWORD>(entrada.size()));
  return acl;
}

std::vector<BYTE> CopiaDeLista(PACL acl) {
  if (acl == nullptr) return {};
  ACL_SIZE_INFORMATION tamano{};
  if (!GetAclInformation(acl, &tamano, sizeof tamano, AclSizeInformation)) return {};
  std::vector<Entrada> entradas;
  for (DWORD i = 0; i < tamano.AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(acl, i, &ace)) break;
    const auto* bytes = static_cast<const BYTE*>(ace);
    entradas.emplace_back(bytes, bytes + static_cast<const ACE_HEADER*>(ace)->AceSize);
  }
  return Lista(entradas);
}

// The entries of an allow or deny ACE: the mask and SID start at the same place for both.
ACCESS_MASK& Mascara(Entrada& entrada) {
  return reinterpret_cast<ACCESS_ALLOWED_ACE*>(entrada.data())->Mask;
}
PSID SidDe(Entrada& entrada) {
  return &reinterpret_cast<ACCESS_ALLOWED_ACE*>(entrada.data())->SidStart;
}
bool EsSimple(const Entrada& entrada) {
  const BYTE tipo = reinterpret_cast<const ACE_HEADER*>(entrada.data())->AceType;
  return tipo == ACCESS_ALLOWED_ACE_TYPE || tipo == ACCESS_DENIED_ACE_TYPE;
}

// A file's generic rights as specific ones ("File Security and Access Rights").
ACCESS_MASK SinGenericos(ACCESS_MASK mascara) {
  GENERIC_MAPPING mapa{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                       FILE_ALL_ACCESS};
  MapGenericMask(&mascara, &mapa);
  return mascara;
}

// Replaces the SID of an entry (CREATOR OWNER by the owner) and returns the new entry.
Entrada ConSid(const Entrada& entrada, const std::vector<BYTE>& sid) {
  const auto* cabecera = reinterpret_cast<const ACE_HEADER*>(entrada.data());
  Entrada nueva(sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + sid.size());
  auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(nueva.data());
  ace->Header = *cabecera;
  ace->Header.AceSize = static_cast<WORD>(nueva.size());
  ace->Mask = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(entrada.data())->Mask;
  std::memcpy(&ace->SidStart, sid.data(), sid.size());
  return nueva;
}

// What a child inherits from its folder's DACL, by Windows' rules ("ACE Inheritance Rules",
// learn.microsoft.com/windows/win32/secauthz/ace-inheritance-rules): a file takes every entry
// marked to reach files as an effective one; a folder takes an entry marked to reach folders as
// effective and, unless the entry stops there, still inheritable, and an entry marked to reach
// files only as inherit-only. An inheritable entry that names CREATOR OWNER or generic rights is
// taken twice: effective for the owner with specific rights, and as it was, inherit-only
// ("How DACLs Control Access to an Object" and "Creator owner" in "Well-known SIDs"). Every
// inherited entry is marked as inherited.
std::vector<Entrada> Heredar(const std::vector<BYTE>& daclDelPadre, bool carpeta,
                             const std::vector<BYTE>& dueno) {
  static const std::vector<BYTE> creador = Sid(WinCreatorOwnerSid);
  std::vector<Entrada> heredadas;
  for (Entrada entrada : Entradas(daclDelPadre)) {
    if (!EsSimple(entrada)) continue;
    const BYTE banderas = reinterpret_cast<ACE_HEADER*>(entrada.data())->AceFlags;
    const bool aArchivos = (banderas & OBJECT_INHERIT_ACE) != 0;
    const bool aCarpetas = (banderas & CONTAINER_INHERIT_ACE) != 0;
    const bool seQueda = (banderas & NO_PROPAGATE_INHERIT_ACE) != 0;
    const bool delCreador = EqualSid(SidDe(entrada), const_cast<BYTE*>(creador.data())) != FALSE;
    auto efectiva = [&] {
      Entrada propia = delCreador ? ConSid(entrada, dueno) : entrada;
      reinterpret_cast<ACE_HEADER*>(propia.data())->AceFlags = INHERITED_ACE;
      Mascara(propia) = SinGenericos(Mascara(propia));
      return propia;
    };
    if (!carpeta) {
      if (aArchivos) heredadas.push_back(efectiva());
      continue;
    }
    if (aCarpetas) {
      const bool partir =
          delCreador ||
          (Mascara(entrada) & (GENERIC_ALL | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE)) != 0;
      if (seQueda || partir) heredadas.push_back(efectiva());
      if (!seQueda) {
        Entrada sigue = entrada;
        auto* cabecera = reinterpret_cast<ACE_HEADER*>(sigue.data());
        cabecera->AceFlags =
            static_cast<BYTE>((banderas & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) |
                              INHERITED_ACE | (partir ? INHERIT_ONLY_ACE : 0));
        heredadas.push_back(sigue);
      }
    } else if (aArchivos && !seQueda) {
      Entrada sigue = entrada;
      reinterpret_cast<ACE_HEADER*>(sigue.data())->AceFlags =
          OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE | INHERITED_ACE;
      heredadas.push_back(sigue);
    }
  }
  return heredadas;
}

std::vector<Entrada> Propias(const std::vector<BYTE>& dacl) {
  std::vector<Entrada> propias;
  for (Entrada& entrada : Entradas(dacl))
    if ((reinterpret_cast<ACE_HEADER*>(entrada.data())->AceFlags & INHERITED_ACE) == 0)
      propias.push_back(std::move(entrada));
  return propias;
}

// Whether anyone but SYSTEM, the Administrators and TrustedInstaller may make such an item in a
// folder with this DACL.
bool OtrosPuedenCrear(const std::vector<BYTE>& dacl, bool carpeta) {
  const ACCESS_MASK crear = carpeta ? FILE_ADD_SUBDIRECTORY : FILE_ADD_FILE;
  for (Entrada entrada : Entradas(dacl)) {
    const auto* cabecera = reinterpret_cast<ACE_HEADER*>(entrada.data());
    if (cabecera->AceType != ACCESS_ALLOWED_ACE_TYPE || (cabecera->AceFlags & INHERIT_ONLY_ACE))
      continue;
    if ((SinGenericos(Mascara(entrada)) & crear) != 0 && !EsDeConfianza(SidDe(entrada)))
      return true;
  }
  return false;
}

struct Seguridad {
  std::vector<BYTE> dueno;
  std::vector<BYTE> dacl;
  bool protegida = false;
};

std::optional<Seguridad> DeRaiz(const Raiz& raiz) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(raiz.sddl, SDDL_REVISION_1, &descriptor,
                                                            nullptr))
    return std::nullopt;
  Seguridad seguridad;
  PSID dueno = nullptr;
  PACL dacl = nullptr;
  BOOL presente = FALSE;
  BOOL defecto = FALSE;
  GetSecurityDescriptorOwner(descriptor, &dueno, &defecto);
  GetSecurityDescriptorDacl(descriptor, &presente, &dacl, &defecto);
  seguridad.dueno = CopiaDeSid(dueno);
  seguridad.dacl = CopiaDeLista(dacl);
  seguridad.protegida = true;
  LocalFree(descriptor);
  return seguridad;
}

// The owner and DACL Windows would give the item at that path; nullopt outside the model or
// where nothing is.
std::optional<Seguridad> Efectiva(const std::wstring& clave, int profundidad = 0) {
  if (!EnModelo(clave) || profundidad > kProfundidadMaxima) return std::nullopt;
  if (const Raiz* raiz = RaizDe(clave)) return DeRaiz(*raiz);
  const std::optional<Item> item = Examinar(clave);
  if (!item) return std::nullopt;
  const std::optional<Seguridad> padre = Efectiva(Padre(clave), profundidad + 1);
  if (!padre) return std::nullopt;
  const std::optional<Registro> registro = Leer(clave, *item);
  Seguridad seguridad;
  if (registro && (registro->banderas & kDueno))
    seguridad.dueno = registro->dueno;
  else if ((registro && (registro->banderas & kHecho)) ||
           !OtrosPuedenCrear(padre->dacl, item->carpeta))
    seguridad.dueno = Sid(WinBuiltinAdministratorsSid);
  else
    seguridad.dueno = UsuarioDeLaSesion();
  if (registro && (registro->banderas & kDacl) &&
      (registro->banderas & (kProtegida | kCongelada))) {
    seguridad.dacl = registro->dacl;
    seguridad.protegida = (registro->banderas & kProtegida) != 0;
    return seguridad;
  }
  std::vector<Entrada> entradas;
  if (registro && (registro->banderas & kDacl)) entradas = Propias(registro->dacl);
  for (Entrada& heredada : Heredar(padre->dacl, item->carpeta, seguridad.dueno))
    entradas.push_back(std::move(heredada));
  seguridad.dacl = Lista(entradas);
  return seguridad;
}

// A self-relative descriptor in LocalAlloc'd memory, as GetSecurityInfo gives one.
PSECURITY_DESCRIPTOR Descriptor(Seguridad& seguridad) {
  SECURITY_DESCRIPTOR absoluto{};
  InitializeSecurityDescriptor(&absoluto, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorOwner(&absoluto, seguridad.dueno.data(), FALSE);
  SetSecurityDescriptorGroup(&absoluto, seguridad.dueno.data(), FALSE);
  SetSecurityDescriptorDacl(&absoluto, TRUE, reinterpret_cast<PACL>(seguridad.dacl.data()), FALSE);
  SetSecurityDescriptorControl(
      &absoluto, SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED,
      static_cast<SECURITY_DESCRIPTOR_CONTROL>(SE_DACL_AUTO_INHERITED |
                                               (seguridad.protegida ? SE_DACL_PROTECTED : 0)));
  DWORD largo = 0;
  MakeSelfRelativeSD(&absoluto, nullptr, &largo);
  auto* relativo = static_cast<PSECURITY_DESCRIPTOR>(LocalAlloc(LPTR, largo));
  if (relativo != nullptr && !MakeSelfRelativeSD(&absoluto, relativo, &largo)) {
    LocalFree(relativo);
    return nullptr;
  }
  return relativo;
}

DWORD Responder(const std::wstring& clave, SECURITY_INFORMATION informacion, PSID* dueno,
                PSID* grupo, PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor,
                bool& respondido) {
  respondido = false;
  if (descriptor == nullptr ||
      (informacion & (SACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION)) != 0)
    return ERROR_SUCCESS;
  std::optional<Seguridad> seguridad = Efectiva(clave);
  if (!seguridad) return ERROR_SUCCESS;
  PSECURITY_DESCRIPTOR hecho = Descriptor(*seguridad);
  if (hecho == nullptr) return ERROR_SUCCESS;
  respondido = true;
  BOOL presente = FALSE;
  BOOL defecto = FALSE;
  if (dueno != nullptr) GetSecurityDescriptorOwner(hecho, dueno, &defecto);
  if (grupo != nullptr) GetSecurityDescriptorGroup(hecho, grupo, &defecto);
  if (dacl != nullptr) GetSecurityDescriptorDacl(hecho, &presente, dacl, &defecto);
  if (sacl != nullptr) *sacl = nullptr;
  *descriptor = hecho;
  return ERROR_SUCCESS;
}

// ---- what the program changes ------------------------------------------------------------

// Every item below the folder, walked without following links (a bounded number of them).
std::vector<std::wstring> LoDeDebajo(const std::wstring& clave) {
  std::vector<std::wstring> items;
  std::vector<std::wstring> pendientes{clave};
  for (std::size_t i = 0; i < pendientes.size() && items.size() < 100000; ++i) {
    WIN32_FIND_DATAW entrada{};
    HANDLE busqueda = FindFirstFileW((pendientes[i] + L"\\*").c_str(), &entrada);
    if (busqueda == INVALID_HANDLE_VALUE) continue;
    do {
      const std::wstring nombre = entrada.cFileName;
      if (nombre == L"." || nombre == L"..") continue;
      const std::wstring hijo = Clave(pendientes[i] + L"\\" + nombre);
      items.push_back(hijo);
      if ((entrada.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
          !(entrada.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        pendientes.push_back(hijo);
    } while (FindNextFileW(busqueda, &entrada));
    FindClose(busqueda);
  }
  return items;
}

// Keeps an owner (and a DACL, when given) for the item at the path, with the flags added.
void Fijar(const std::wstring& ruta, std::uint32_t banderas, const std::vector<BYTE>& dueno,
           const std::vector<BYTE>* dacl) {
  const std::optional<Item> item = Examinar(ruta);
  if (!item) return;
  Registro registro = Leer(ruta, *item).value_or(Registro{});
  registro.indice = item->indice;
  registro.banderas |= banderas;
  registro.dueno = dueno;
  if (dacl != nullptr) registro.dacl = *dacl;
  Escribir(ruta, registro);
}

// Keeps every entry of each item below the folder as it stands now: what SetFileSecurityW does
// not reach, and what a move takes along.
void Congelar(const std::wstring& clave, bool tambienElMismo) {
  std::vector<std::wstring> rutas = LoDeDebajo(clave);
  if (tambienElMismo) rutas.insert(rutas.begin(), clave);
  std::vector<std::pair<std::wstring, Seguridad>> fijadas;
  for (const std::wstring& ruta : rutas)
    if (auto seguridad = Efectiva(ruta)) fijadas.emplace_back(ruta, std::move(*seguridad));
  for (const auto& [ruta, seguridad] : fijadas)
    Fijar(ruta, kDueno | kDacl | kCongelada, seguridad.dueno, &seguridad.dacl);
}

// An owner is set when an item is made and no change of its folder's DACL changes it: before one,
// every item below whose owner is still worked out from who could have made it keeps that owner.
void FijarDuenos(const std::wstring& clave) {
  std::vector<std::pair<std::wstring, std::vector<BYTE>>> duenos;
  for (const std::wstring& ruta : LoDeDebajo(clave)) {
    const std::optional<Item> item = Examinar(ruta);
    if (!item) continue;
    const std::optional<Registro> registro = Leer(ruta, *item);
    if (registro && (registro->banderas & (kDueno | kHecho))) continue;
    if (auto seguridad = Efectiva(ruta)) duenos.emplace_back(ruta, std::move(seguridad->dueno));
  }
  for (const auto& [ruta, dueno] : duenos) Fijar(ruta, kDueno, dueno, nullptr);
}

// What SetNamedSecurityInfoW or SetSecurityInfo does below a folder: every entry inherited
// before is taken again from the folders above ("Automatic Propagation of Inheritable ACEs",
// learn.microsoft.com/windows/win32/secauthz/automatic-propagation-of-inheritable-aces).
void Propagar(const std::wstring& clave) {
  for (auto& [ruta, registro] : LeerArbol(clave)) {
    if (ruta == clave || !(registro.banderas & kCongelada)) continue;
    registro.banderas &= ~static_cast<std::uint32_t>(kCongelada);
    registro.dacl = Lista(Propias(registro.dacl));
    Escribir(ruta, registro);
  }
}

void Anotar(const std::wstring& clave, SECURITY_INFORMATION informacion, PSID dueno, PACL dacl,
            bool propaga) {
  if (!EnModelo(clave) || RaizDe(clave) != nullptr) return;
  const std::optional<Item> item = Examinar(clave);
  if (!item) return;
  Registro registro = Leer(clave, *item).value_or(Registro{});
  registro.indice = item->indice;
  if ((informacion & OWNER_SECURITY_INFORMATION) && dueno != nullptr) {
    registro.banderas |= kDueno;
    registro.dueno = CopiaDeSid(dueno);
  }
  if (informacion & DACL_SECURITY_INFORMATION) {
    registro.banderas |= kDacl;
    registro.banderas &= ~static_cast<std::uint32_t>(kCongelada);
    registro.dacl = Lista(Propias(CopiaDeLista(dacl)));
    if (informacion & PROTECTED_DACL_SECURITY_INFORMATION) {
      registro.banderas |= kProtegida;
      registro.dacl = CopiaDeLista(dacl);  // a protected DACL is taken as given
    } else if (informacion & UNPROTECTED_DACL_SECURITY_INFORMATION) {
      registro.banderas &= ~static_cast<std::uint32_t>(kProtegida);
    }
  }
  Escribir(clave, registro);
  if (propaga && item->carpeta) Propagar(clave);
}

// A new item the program made, with the descriptor it gave, if any.
void Nuevo(const std::wstring& clave, const SECURITY_ATTRIBUTES* atributos) {
  if (!EnModelo(clave) || RaizDe(clave) != nullptr) return;
  const std::optional<Item> item = Examinar(clave);
  if (!item) return;
  Registro registro;
  registro.indice = item->indice;
  registro.banderas = kHecho;
  Escribir(clave, registro);
  if (atributos == nullptr || atributos->lpSecurityDescriptor == nullptr) return;
  PSECURITY_DESCRIPTOR descriptor = atributos->lpSecurityDescriptor;
  PSID dueno = nullptr;
  PACL dacl = nullptr;
  BOOL presente = FALSE;
  BOOL defecto = FALSE;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  SECURITY_INFORMATION informacion = 0;
  if (GetSecurityDescriptorOwner(descriptor, &dueno, &defecto) && dueno != nullptr)
    informacion |= OWNER_SECURITY_INFORMATION;
  if (GetSecurityDescriptorDacl(descriptor, &presente, &dacl, &defecto) && presente)
    informacion |= DACL_SECURITY_INFORMATION |
                   ((control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION
                                                  : UNPROTECTED_DACL_SECURITY_INFORMATION);
  Anotar(clave, informacion, dueno, dacl, false);
}

// A move keeps what the item had ("Moving and copying files" keeps a moved item's descriptor
// within a volume): its entries are kept as they stand, then follow it to its new name.
void AntesDeMover(const std::wstring& origen) {
  if (EnModelo(origen)) Congelar(origen, true);
}
void TrasMover(const std::wstring& origen, const std::wstring& destino) {
  const auto arbol = LeerArbol(origen);
  Olvidar(origen, true);
  if (!EnModelo(destino)) return;
  for (const auto& [ruta, registro] : arbol)
    Escribir(destino + ruta.substr(origen.size()), registro);
}

// ---- the replacements --------------------------------------------------------------------

DWORD WINAPI LeerPorManejador(HANDLE item, SE_OBJECT_TYPE tipo, SECURITY_INFORMATION informacion,
                              PSID* dueno, PSID* grupo, PACL* dacl, PACL* sacl,
                              PSECURITY_DESCRIPTOR* descriptor) {
  if (tipo == SE_FILE_OBJECT) {
    bool respondido = false;
    const DWORD resultado = Responder(RutaDeManejador(item), informacion, dueno, grupo, dacl, sacl,
                                      descriptor, respondido);
    if (respondido) return resultado;
  }
  return originalLeerPorManejador(item, tipo, informacion, dueno, grupo, dacl, sacl, descriptor);
}

DWORD WINAPI LeerPorNombre(LPCWSTR nombre, SE_OBJECT_TYPE tipo, SECURITY_INFORMATION informacion,
                           PSID* dueno, PSID* grupo, PACL* dacl, PACL* sacl,
                           PSECURITY_DESCRIPTOR* descriptor) {
  if (tipo == SE_FILE_OBJECT && nombre != nullptr) {
    bool respondido = false;
    const DWORD resultado =
        Responder(Clave(nombre), informacion, dueno, grupo, dacl, sacl, descriptor, respondido);
    if (respondido) return resultado;
  }
  return originalLeerPorNombre(nombre, tipo, informacion, dueno, grupo, dacl, sacl, descriptor);
}

DWORD WINAPI PonerPorManejador(HANDLE item, SE_OBJECT_TYPE tipo, SECURITY_INFORMATION informacion,
                               PSID dueno, PSID grupo, PACL dacl, PACL sacl) {
  if (tipo == SE_FILE_OBJECT && (informacion & DACL_SECURITY_INFORMATION))
    if (const std::wstring clave = RutaDeManejador(item); EnModelo(clave)) FijarDuenos(clave);
  const DWORD resultado =
      originalPonerPorManejador(item, tipo, informacion, dueno, grupo, dacl, sacl);
  if (resultado == ERROR_SUCCESS && tipo == SE_FILE_OBJECT)
    Anotar(RutaDeManejador(item), informacion, dueno, dacl, true);
  return resultado;
}

DWORD WINAPI PonerPorNombre(LPWSTR nombre, SE_OBJECT_TYPE tipo, SECURITY_INFORMATION informacion,
                            PSID dueno, PSID grupo, PACL dacl, PACL sacl) {
  if (tipo == SE_FILE_OBJECT && nombre != nullptr && (informacion & DACL_SECURITY_INFORMATION))
    if (const std::wstring clave = Clave(nombre); EnModelo(clave)) FijarDuenos(clave);
  const DWORD resultado =
      originalPonerPorNombre(nombre, tipo, informacion, dueno, grupo, dacl, sacl);
  if (resultado == ERROR_SUCCESS && tipo == SE_FILE_OBJECT && nombre != nullptr)
    Anotar(Clave(nombre), informacion, dueno, dacl, true);
  return resultado;
}

// SetFileSecurityW does not pass a folder's new inheritable entries down to what it already
// holds ("SetFileSecurityW function": "does not propagate inheritable ACEs to existing child
// objects"; "Automatic Propagation of Inheritable ACEs" names only SetNamedSecurityInfo and
// SetSecurityInfo as doing so).
BOOL WINAPI PonerEnArchivo(LPCWSTR nombre, SECURITY_INFORMATION informacion,
                           PSECURITY_DESCRIPTOR descriptor) {
  const std::wstring clave = nombre == nullptr ? std::wstring() : Clave(nombre);
  if ((informacion & DACL_SECURITY_INFORMATION) && EnModelo(clave)) Congelar(clave, false);
  const BOOL puesto = originalPonerEnArchivo(nombre, informacion, descriptor);
  if (puesto && EnModelo(clave)) {
    PSID dueno = nullptr;
    PACL dacl = nullptr;
    BOOL presente = FALSE;
    BOOL defecto = FALSE;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorOwner(descriptor, &dueno, &defecto);
    GetSecurityDescriptorDacl(descriptor, &presente, &dacl, &defecto);
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    SECURITY_INFORMATION pedida = informacion;
    if ((pedida & DACL_SECURITY_INFORMATION) && (control & SE_DACL_PROTECTED))
      pedida |= PROTECTED_DACL_SECURITY_INFORMATION;
    Anotar(clave, pedida, dueno, dacl, false);
  }
  return puesto;
}

BOOL WINAPI CrearCarpeta(LPCWSTR ruta, LPSECURITY_ATTRIBUTES atributos) {
  const BOOL creada = originalCrearCarpeta(ruta, atributos);
  if (creada && ruta != nullptr) {
    const DWORD error = GetLastError();
    Nuevo(Clave(ruta), atributos);
    SetLastError(error);
  }
  return creada;
}

int WINAPI CrearCarpetas(HWND ventana, LPCWSTR ruta, const SECURITY_ATTRIBUTES* atributos) {
  std::vector<std::wstring> faltan;
  if (ruta != nullptr)
    for (std::wstring clave = Clave(ruta); !clave.empty() && EnModelo(clave);
         clave = Padre(clave)) {
      if (GetFileAttributesW(clave.c_str()) != INVALID_FILE_ATTRIBUTES) break;
      faltan.push_back(clave);
    }
  const int resultado = originalCrearCarpetas(ventana, ruta, atributos);
  if (resultado == ERROR_SUCCESS)
    for (std::size_t i = faltan.size(); i-- > 0;) Nuevo(faltan[i], i == 0 ? atributos : nullptr);
  return resultado;
}

HANDLE WINAPI CrearArchivo(LPCWSTR ruta, DWORD acceso, DWORD compartir,
                           LPSECURITY_ATTRIBUTES atributos, DWORD disposicion, DWORD banderas,
                           HANDLE plantilla) {
  const bool puedeCrear =
      disposicion == CREATE_NEW || disposicion == CREATE_ALWAYS || disposicion == OPEN_ALWAYS;
  const bool estaba =
      !puedeCrear || ruta == nullptr || GetFileAttributesW(ruta) != INVALID_FILE_ATTRIBUTES;
  HANDLE archivo =
      originalCrearArchivo(ruta, acceso, compartir, atributos, disposicion, banderas, plantilla);
  if (archivo != INVALID_HANDLE_VALUE && !estaba) {
    const DWORD error = GetLastError();
    Nuevo(Clave(ruta), atributos);
    SetLastError(error);
  }
  return archivo;
}

BOOL WINAPI Copiar(LPCWSTR origen, LPCWSTR destino, BOOL noSobrescribir) {
  const bool estaba = destino == nullptr || GetFileAttributesW(destino) != INVALID_FILE_ATTRIBUTES;
  const BOOL copiado = originalCopiar(origen, destino, noSobrescribir);
  if (copiado && !estaba) {
    const DWORD error = GetLastError();
    Nuevo(Clave(destino), nullptr);
    SetLastError(error);
  }
  return copiado;
}

BOOL MoverCon(LPCWSTR origen, LPCWSTR destino, DWORD banderas, bool simple) {
  const bool anotar =
      origen != nullptr && destino != nullptr && (banderas & MOVEFILE_DELAY_UNTIL_REBOOT) == 0;
  const std::wstring desde = anotar ? Clave(origen) : std::wstring();
  const std::wstring hacia = anotar ? Clave(destino) : std::wstring();
  if (anotar) AntesDeMover(desde);
  const BOOL movido =
      simple ? originalMoverSimple(origen, destino) : originalMover(origen, destino, banderas);
  if (movido && anotar) {
    const DWORD error = GetLastError();
    Olvidar(hacia, true);
    TrasMover(desde, hacia);
    SetLastError(error);
  }
  return movido;
}

BOOL WINAPI Mover(LPCWSTR origen, LPCWSTR destino, DWORD banderas) {
  return MoverCon(origen, destino, banderas, false);
}

BOOL WINAPI MoverSimple(LPCWSTR origen, LPCWSTR destino) {
  return MoverCon(origen, destino, 0, true);
}

BOOL WINAPI Informar(HANDLE item, FILE_INFO_BY_HANDLE_CLASS clase, LPVOID datos, DWORD largo) {
  std::wstring desde;
  std::wstring hacia;
  if (clase == FileRenameInfo && datos != nullptr) {
    const auto* renombre = static_cast<const FILE_RENAME_INFO*>(datos);
    desde = RutaDeManejador(item);
    std::wstring nombre(renombre->FileName, renombre->FileNameLength / sizeof(wchar_t));
    if (renombre->RootDirectory == nullptr && !desde.empty()) {
      hacia = Clave(nombre);
      AntesDeMover(desde);
    }
  }
  // Marked for deletion, the item is gone once its handles close: what is kept for it goes now.
  const bool borra = clase == FileDispositionInfo && datos != nullptr &&
                     static_cast<const FILE_DISPOSITION_INFO*>(datos)->DeleteFile;
  if (borra) desde = RutaDeManejador(item);
  const BOOL hecho = originalInformar(item, clase, datos, largo);
  if (hecho && borra && !desde.empty()) Olvidar(desde, true);
  if (hecho && !hacia.empty()) {
    const DWORD error = GetLastError();
    Olvidar(hacia, true);
    TrasMover(desde, hacia);
    SetLastError(error);
  }
  return hecho;
}

BOOL WINAPI Borrar(LPCWSTR ruta) {
  const BOOL borrado = originalBorrar(ruta);
  if (borrado && ruta != nullptr) {
    const DWORD error = GetLastError();
    Olvidar(Clave(ruta), false);
    SetLastError(error);
  }
  return borrado;
}

BOOL WINAPI QuitarCarpeta(LPCWSTR ruta) {
  const BOOL quitada = originalQuitarCarpeta(ruta);
  if (quitada && ruta != nullptr) {
    const DWORD error = GetLastError();
    Olvidar(Clave(ruta), true);
    SetLastError(error);
  }
  return quitada;
}

// Points the program's import at the replacement and keeps what it called before (another
// stand-in's replacement, or the real function when nothing took it over).
template <typename F>
void Tomar(HMODULE programa, const wchar_t* dll, const char* funcion, F nueva, F& original) {
  void* antes = SustituirImportacion(programa, funcion, reinterpret_cast<void*>(nueva));
  original = reinterpret_cast<F>(
      antes != nullptr ? antes
                       : reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(dll), funcion)));
}

}  // namespace

bool HayPermisosDeWindows() {
  static const bool pedido = [] {
    wchar_t texto[16] = {};
    const DWORD largo = GetEnvironmentVariableW(L"TAVELORA_SUSTITUTO_PERMISOS", texto, 16);
    return largo > 0 && largo < 16 && std::wstring_view(texto) == L"windows";
  }();
  return pedido;
}

void TomarImportacionesDePermisos(HMODULE programa) {
  Tomar(programa, L"advapi32.dll", "GetSecurityInfo", &LeerPorManejador, originalLeerPorManejador);
  Tomar(programa, L"advapi32.dll", "GetNamedSecurityInfoW", &LeerPorNombre, originalLeerPorNombre);
  Tomar(programa, L"advapi32.dll", "SetSecurityInfo", &PonerPorManejador,
        originalPonerPorManejador);
  Tomar(programa, L"advapi32.dll", "SetNamedSecurityInfoW", &PonerPorNombre,
        originalPonerPorNombre);
  Tomar(programa, L"advapi32.dll", "SetFileSecurityW", &PonerEnArchivo, originalPonerEnArchivo);
  Tomar(programa, L"kernel32.dll", "CreateDirectoryW", &CrearCarpeta, originalCrearCarpeta);
  Tomar(programa, L"shell32.dll", "SHCreateDirectoryExW", &CrearCarpetas, originalCrearCarpetas);
  Tomar(programa, L"kernel32.dll", "CreateFileW", &CrearArchivo, originalCrearArchivo);
  Tomar(programa, L"kernel32.dll", "CopyFileW", &Copiar, originalCopiar);
  Tomar(programa, L"kernel32.dll", "MoveFileExW", &Mover, originalMover);
  Tomar(programa, L"kernel32.dll", "MoveFileW", &MoverSimple, originalMoverSimple);
  Tomar(programa, L"kernel32.dll", "SetFileInformationByHandle", &Informar, originalInformar);
  Tomar(programa, L"kernel32.dll", "DeleteFileW", &Borrar, originalBorrar);
  Tomar(programa, L"kernel32.dll", "RemoveDirectoryW", &QuitarCarpeta, originalQuitarCarpeta);
}

}  // namespace tavelora::sustitutos
