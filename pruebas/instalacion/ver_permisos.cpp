// Reads and makes items as an elevated administrator's program would, for the tests of the
// launcher's "permisos-de-windows" context (run it through the launcher in that context, so that
// it reads and sets what the stand-in answers):
//   ver_permisos ver <path>...           one line per item: "<path> dueno=<owner SID>
//                                         protegida=<0|1> <entry>..." with each entry as
//                                         "<A|D>:<flags hex>:<mask hex>:<SID>"
//   ver_permisos carpeta <path>          makes a folder (no descriptor: it inherits)
//   ver_permisos archivo <path> <text>   makes a file holding the text
//   ver_permisos proteger-archivo <path> sets a protected DACL of SYSTEM and Administrators
//                                         through SetFileSecurityW
//   ver_permisos proteger-nombre <path>  the same through SetNamedSecurityInfoW
// Exit codes: 0 done, 1 a call failed (its error on the error output), 2 bad arguments.

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <string>

namespace {

constexpr wchar_t kSoloAdministradores[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

std::wstring TextoDeSid(PSID sid) {
  LPWSTR texto = nullptr;
  if (sid == nullptr || !ConvertSidToStringSidW(sid, &texto)) return L"-";
  std::wstring resultado = texto;
  LocalFree(texto);
  return resultado;
}

int Fallo(const char* que) {
  std::fprintf(stderr, "%s: error %lu\n", que, GetLastError());
  return 1;
}

int Ver(const wchar_t* ruta) {
  PSID dueno = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD leido = GetNamedSecurityInfoW(ruta, SE_FILE_OBJECT,
                                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                            &dueno, nullptr, &dacl, nullptr, &descriptor);
  if (leido != ERROR_SUCCESS) {
    SetLastError(leido);
    return Fallo("GetNamedSecurityInfoW");
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  std::wstring linea = std::wstring(ruta) + L" dueno=" + TextoDeSid(dueno) + L" protegida=" +
                       ((control & SE_DACL_PROTECTED) ? L"1" : L"0");
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) break;
    const auto* cabecera = static_cast<const ACE_HEADER*>(ace);
    if (cabecera->AceType != ACCESS_ALLOWED_ACE_TYPE && cabecera->AceType != ACCESS_DENIED_ACE_TYPE)
      continue;
    const auto* entrada = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    wchar_t texto[64] = {};
    std::swprintf(texto, 64, L" %ls:%02x:%08lx:",
                  cabecera->AceType == ACCESS_ALLOWED_ACE_TYPE ? L"A" : L"D", cabecera->AceFlags,
                  entrada->Mask);
    linea += texto + TextoDeSid(const_cast<DWORD*>(&entrada->SidStart));
  }
  LocalFree(descriptor);
  std::fwprintf(stdout, L"%ls\n", linea.c_str());
  return 0;
}

int Proteger(const wchar_t* ruta, bool porNombre) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kSoloAdministradores, SDDL_REVISION_1,
                                                            &descriptor, nullptr))
    return Fallo("ConvertStringSecurityDescriptorToSecurityDescriptorW");
  BOOL presente = FALSE;
  BOOL defecto = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(descriptor, &presente, &dacl, &defecto);
  bool hecho = false;
  if (porNombre) {
    std::wstring nombre = ruta;
    const DWORD puesto =
        SetNamedSecurityInfoW(nombre.data(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, dacl, nullptr);
    SetLastError(puesto);
    hecho = puesto == ERROR_SUCCESS;
  } else {
    hecho = SetFileSecurityW(ruta, DACL_SECURITY_INFORMATION, descriptor) != FALSE;
  }
  const DWORD error = GetLastError();
  LocalFree(descriptor);
  SetLastError(error);
  return hecho ? 0 : Fallo(porNombre ? "SetNamedSecurityInfoW" : "SetFileSecurityW");
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  const std::wstring orden = argv[1];
  if (orden == L"ver") {
    int resultado = 0;
    for (int i = 2; i < argc; ++i)
      if (Ver(argv[i]) != 0) resultado = 1;
    return resultado;
  }
  if (orden == L"carpeta" && argc == 3)
    return CreateDirectoryW(argv[2], nullptr) ? 0 : Fallo("CreateDirectoryW");
  if (orden == L"archivo" && argc == 4) {
    const HANDLE archivo = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
    if (archivo == INVALID_HANDLE_VALUE) return Fallo("CreateFileW");
    const std::wstring texto = argv[3];
    std::string bytes;
    for (const wchar_t c : texto) bytes.push_back(static_cast<char>(c));
    DWORD escritos = 0;
    const BOOL escrito =
        WriteFile(archivo, bytes.data(), static_cast<DWORD>(bytes.size()), &escritos, nullptr);
    CloseHandle(archivo);
    return escrito ? 0 : Fallo("WriteFile");
  }
  if (orden == L"proteger-archivo" && argc == 3) return Proteger(argv[2], false);
  if (orden == L"proteger-nombre" && argc == 3) return Proteger(argv[2], true);
  return 2;
}
