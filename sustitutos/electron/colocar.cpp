// Places the Electron edition's whole footprint in the prefix it runs in, at the places that
// edition used, so that a person can try a migration and retirement by hand. The stand-in
// program "TaveloraElectronSustituto.exe" must sit beside this tool. Run it once, in a
// throw-away prefix: it uses the real names ("TaveloraUac", "\Tavelora", Program Files).

#include <windows.h>
#include <objbase.h>
#include <shlobj.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "sustitutos/electron/huella.h"

namespace {

using namespace tavelora::sustitutos::electron;

std::wstring CarpetaPropia() {
  wchar_t ruta[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, ruta, MAX_PATH);
  std::wstring texto = ruta;
  return texto.substr(0, texto.rfind(L'\\'));
}

std::wstring GuidMaquina() {
  wchar_t texto[64] = {};
  DWORD bytes = sizeof texto;
  RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid",
               RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, texto, &bytes);
  return texto;
}

std::wstring Usuario() {
  wchar_t nombre[256] = {};
  DWORD largo = 256;
  GetUserNameW(nombre, &largo);
  return nombre;
}

void Paso(const char* que) {
  std::printf("electron colocada: %s\n", que);
}

}  // namespace

int wmain() {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  try {
    const std::wstring sustituto = CarpetaPropia() + L"\\TaveloraElectronSustituto.exe";
    const std::wstring carpeta = CarpetaProgramas();
    const std::wstring programa = carpeta + L"\\Tavelora.exe";
    const std::wstring servicio = carpeta + L"\\resources\\uac\\TaveloraUac.exe";
    const std::wstring cuenta = Carpeta(CSIDL_LOCAL_APPDATA) + L"\\Tavelora\\Tavelora.exe";
    const std::wstring ajeno = Carpeta(CSIDL_PROGRAM_FILES) + L"\\Tavelora Copias\\copias.exe";
    CopiarPrograma(sustituto, programa);
    CopiarPrograma(sustituto, servicio);
    CopiarPrograma(sustituto, cuenta);
    CopiarPrograma(sustituto, ajeno);
    Paso("programas en Program Files, en la cuenta y uno ajeno en una carpeta parecida");

    CrearServicio(kServicio, servicio, SERVICE_AUTO_START);
    IniciarServicio(kServicio);
    Paso("servicio TaveloraUac en marcha");

    RegistrarTarea(L"Inicio automatico - " + Usuario(), {{programa, L"--oculto", L""}}, false,
                   true);
    RegistrarTarea(L"Actualizar Tavelora",
                   {{L"%ProgramFiles%\\Tavelora\\Tavelora.exe", L"--buscar-version", L""}}, true,
                   true);
    RegistrarTarea(L"Aviso y arranque", {{L"", L"", L"Tavelora se inicia"}, {cuenta, L"", L""}},
                   false, true);
    RegistrarTarea(L"Limpieza antigua", {{programa, L"--limpiar", L""}}, false, false);
    RegistrarTarea(L"Copias de seguridad", {{ajeno, L"", L""}}, false, true);
    Paso("tareas en \\Tavelora (una oculta, una ya desactivada, una de otro programa)");

    (void)IniciarProceso(programa);
    (void)IniciarProceso(cuenta);
    Paso("procesos de Program Files y de la cuenta en marcha");

    CrearEntradaCuenta(L"\"%LOCALAPPDATA%\\Tavelora\\Tavelora.exe\" --desinstalar");
    Paso("entrada de «Aplicaciones instaladas» de la cuenta");

    CrearAcceso(Carpeta(CSIDL_DESKTOPDIRECTORY) + L"\\Tavelora.lnk", programa, L"", L"Tavelora");
    CrearAcceso(Carpeta(CSIDL_PROGRAMS) + L"\\Tavelora.lnk", cuenta, L"", L"Tavelora");
    const std::wstring anclados = Carpeta(CSIDL_APPDATA) +
                                  L"\\Microsoft\\Internet Explorer\\Quick Launch\\User Pinned\\"
                                  L"TaskBar";
    CrearAcceso(anclados + L"\\Tavelora.lnk", cuenta, L"", L"Tavelora");
    CrearAcceso(anclados + L"\\Copias.lnk", ajeno, L"", L"Copias");
    Paso("accesos del escritorio, del menú Inicio y anclados (uno de otro programa)");

    // Installed for the whole machine too: the common Start menu and the public desktop.
    CrearAcceso(Carpeta(CSIDL_COMMON_PROGRAMS) + L"\\Tavelora.lnk", programa, L"", L"Tavelora");
    CrearAcceso(Carpeta(CSIDL_COMMON_DESKTOPDIRECTORY) + L"\\Tavelora.lnk", programa, L"",
                L"Tavelora");
    Paso("accesos del menú Inicio común y del escritorio público");

    const HRESULT reglas[] = {
        AgregarRegla(L"Tavelora", programa, 6),
        AgregarRegla(L"Tavelora", programa, 17),
        AgregarRegla(L"Tavelora (cuenta)", L"%LOCALAPPDATA%\\Tavelora\\Tavelora.exe", 6),
        AgregarRegla(L"Tavelora compartida", programa, 6),
        AgregarRegla(L"Tavelora compartida", ajeno, 6),
        AgregarRegla(L"Copias de seguridad", ajeno, 6),
    };
    bool todas = true;
    for (HRESULT r : reglas) todas = todas && SUCCEEDED(r);
    if (todas)
      Paso("reglas del cortafuegos pedidas (una compartida con otro programa, una ajena)");
    else
      std::printf("electron colocada: sin reglas: el cortafuegos no las acepta (0x%08lx)\n",
                  static_cast<unsigned long>(reglas[0]));

    EscribirDatos(Carpeta(CSIDL_COMMON_APPDATA) + L"\\Tavelora",
                  Carpeta(CSIDL_APPDATA) + L"\\tavelora", GuidMaquina());
    Paso("identidad, llamantes, entradas y contraseña");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "electron no colocada: %s\n", e.what());
    return 1;
  }
  return 0;
}
