#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/manejadores.h"
#include "instalador/entry.h"
#include "motor/maintenance_lock.h"
#include "pruebas/apoyo/carpetas.h"
#include "pruebas/apoyo/intercepcion.h"
#include "pruebas/apoyo/procesos.h"

namespace tavelora {
namespace {

using pruebas::CarpetaTemporal;
using pruebas::EjecutarInstalador;
using pruebas::Existe;
using pruebas::LeerArchivo;

std::string LastLogLine(const std::wstring& log) {
  std::string text = LeerArchivo(log);
  if (text.size() < 2 || !text.ends_with("\r\n")) return "(no complete line)";
  text.resize(text.size() - 2);
  const std::size_t start = text.rfind("\r\n");
  return text.substr(start == std::string::npos ? 25 : start + 2 + 25);
}

// Message boxes seen in-process: their texts and styles, answered from a script.
struct Box {
  std::wstring text;
  std::wstring caption;
  UINT style;
};
std::vector<Box> boxes;
std::vector<int> answers;

int WINAPI FakeMessageBox(HWND, LPCWSTR text, LPCWSTR caption, UINT style) {
  boxes.push_back({text, caption, style});
  if (answers.empty()) return IDOK;
  const int answer = answers.front();
  answers.erase(answers.begin());
  return answer;
}

class EntryInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    boxes.clear();
    answers.clear();
  }
  pruebas::Intercepta<decltype(MessageBoxW)> box_{"MessageBoxW", &FakeMessageBox};
};

const wchar_t kFirstQuestion[] = L"\u00bfQuitar Tavelora de este equipo?";
const wchar_t kSecondQuestion[] =
    L"\u00bfBorrar tambi\u00e9n el ID y los datos de Tavelora?\n\nSe borran el ID y la "
    L"contrase\u00f1a de este equipo y, en cada cuenta de Windows, el nombre, los recientes y las "
    L"contrase\u00f1as guardadas.\n\nSi dices que no, al volver a instalar Tavelora todo "
    L"seguir\u00e1 como estaba.";
constexpr UINT kQuestionStyle = MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2;

TEST_F(EntryInProcess, UninstallQuestionsSetWipeIdentityOnlyOnYes) {
  struct Case {
    std::vector<int> answers;
    bool wipeBefore;
    bool goesOn;
    bool wipeAfter;
    std::size_t asked;
  } cases[] = {
      {{IDNO}, false, false, false, 1},       {{IDCANCEL}, false, false, false, 1},
      {{IDYES, IDNO}, false, true, false, 2}, {{IDYES, IDYES}, false, true, true, 2},
      {{IDYES}, true, true, true, 1},
  };
  for (const Case& c : cases) {
    boxes.clear();
    answers = c.answers;
    InstallOptions options;
    options.wipeIdentity = c.wipeBefore;
    EXPECT_EQ(ConfirmUninstall(options), c.goesOn);
    EXPECT_EQ(options.wipeIdentity, c.wipeAfter);
    ASSERT_EQ(boxes.size(), c.asked);
    EXPECT_EQ(boxes[0].text, kFirstQuestion);
    if (c.asked == 2) {
      EXPECT_EQ(boxes[1].text, kSecondQuestion);
    }
    for (const Box& b : boxes) {
      EXPECT_EQ(b.caption, L"Tavelora");
      EXPECT_EQ(b.style, kQuestionStyle);
    }
  }
}

TEST_F(EntryInProcess, FailuresBecomeExitCodesLogLinesAndBoxes) {
  CarpetaTemporal carpeta;
  const std::wstring log = carpeta / L"registro.log";
  Ventana ventana;
  const wchar_t* arguments[] = {L"x.exe", L"--registro", log.c_str(), L"--desconocida"};
  EXPECT_EQ(RunInstaller(ventana, 4, arguments), 1);
  EXPECT_EQ(LastLogLine(log), "Argumentos del instalador no válidos.");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, L"Argumentos del instalador no v\u00e1lidos.");
  EXPECT_EQ(boxes[0].style, static_cast<UINT>(MB_ICONERROR | MB_SETFOREGROUND));
}

TEST_F(EntryInProcess, AMessageThatIsNotUtf8StillGivesABoxAndTheExitCode) {
  CarpetaTemporal carpeta;
  const std::wstring log = carpeta / L"registro.log";
  auto roto = INTERCEPTA(SHGetFolderPathW, [](HWND, int, HANDLE, DWORD, LPWSTR) -> HRESULT {
    throw std::runtime_error(
        "Archivo da\xF1"
        "ado \xFF\xFE");
  });
  Ventana ventana;
  const wchar_t* arguments[] = {L"x.exe", L"--registro", log.c_str()};
  EXPECT_EQ(RunInstaller(ventana, 3, arguments), 1);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text.substr(0, 11), L"Archivo da\uFFFD");
  EXPECT_EQ(LastLogLine(log),
            "Archivo da\xF1"
            "ado \xFF\xFE");
}

TEST_F(EntryInProcess, ALogPathThroughALinkStillEndsWithTheBoxAndCodeOne) {
  CarpetaTemporal carpeta;
  CarpetaTemporal destino;
  pruebas::PlantarEnlaceCarpeta(carpeta / L"enlace", destino.ruta());
  const std::wstring log = carpeta / L"enlace\\registro.log";
  Ventana ventana;
  const wchar_t* arguments[] = {L"x.exe", L"--registro", log.c_str(), L"--mal"};
  EXPECT_EQ(RunInstaller(ventana, 4, arguments), 1);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, L"Argumentos del instalador no v\u00e1lidos.");
  EXPECT_FALSE(Existe(destino / L"registro.log"));
}

// The Application log as the installer reaches it. Wine keeps no event log, so the three calls
// are intercepted: the source each report opened, and each event's type, ID and only string.
struct Evento {
  std::wstring origen;
  WORD tipo;
  DWORD id;
  std::wstring texto;
  bool operator==(const Evento&) const = default;
};
std::vector<Evento> eventos;
std::wstring origenAbierto;
const HANDLE kOrigen = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x7e57));
std::wstring instaladorReal;
decltype(&GetModuleFileNameW) moduloOriginal = nullptr;

class EventosInterceptados {
 public:
  EventosInterceptados() {
    eventos.clear();
    origenAbierto.clear();
    moduloOriginal = programa_.original();
  }

 private:
  // Found before GetModuleFileNameW is replaced: the test folder is found through it.
  const bool instaladorHallado_ =
      (instaladorReal = pruebas::CarpetaDeLasPruebas() + L"\\TaveloraNativoInstalar.exe", true);
  pruebas::Intercepta<decltype(RegisterEventSourceW)> abrir_{
      "RegisterEventSourceW", [](LPCWSTR servidor, LPCWSTR origen) -> HANDLE {
        origenAbierto = servidor == nullptr ? origen : L"(otro equipo)";
        return kOrigen;
      }};
  pruebas::Intercepta<decltype(ReportEventW)> informar_{
      "ReportEventW",
      [](HANDLE origen, WORD tipo, WORD categoria, DWORD id, PSID usuario, WORD cuantos,
         DWORD datos, LPCWSTR* textos, LPVOID) -> BOOL {
        const bool bien =
            origen == kOrigen && categoria == 0 && usuario == nullptr && cuantos == 1 && datos == 0;
        eventos.push_back({origenAbierto, tipo, id, bien ? textos[0] : L"(llamada rara)"});
        return TRUE;
      }};
  pruebas::Intercepta<decltype(DeregisterEventSource)> cerrar_{
      "DeregisterEventSource", [](HANDLE origen) -> BOOL { return origen == kOrigen; }};
  // The installer's own version comes from the running program: here, the real installer.
  pruebas::Intercepta<decltype(GetModuleFileNameW)> programa_{
      "GetModuleFileNameW", [](HMODULE modulo, LPWSTR ruta, DWORD unidades) -> DWORD {
        const std::wstring& instalador = instaladorReal;
        if (modulo != nullptr) return moduloOriginal(modulo, ruta, unidades);
        if (unidades <= instalador.size()) return 0;
        instalador.copy(ruta, instalador.size());
        ruta[instalador.size()] = L'\0';
        return static_cast<DWORD>(instalador.size());
      }};
};

// One event when the work starts and one with its outcome, under the installation's own source;
// a run refused before it knows its installation reports nothing.
TEST_F(EntryInProcess, EachRunReportsItsStartAndItsOutcomeToTheApplicationLog) {
  pruebas::InstalacionPrueba instalacion;
  CarpetaTemporal carpeta;
  const std::wstring log = carpeta / L"registro.log";
  const std::wstring origen = L"TaveloraNativoPrueba-" + instalacion.sufijo();
  struct Caso {
    std::vector<std::wstring> opciones;
    bool ocupada;
    int codigo;
    std::vector<Evento> esperados;
  };
  const std::vector<Caso> casos = {
      {{L"--silencioso", L"--desinstalar"},
       false,
       0,
       {{origen, EVENTLOG_INFORMATION_TYPE, 1,
         L"Tavelora 0.19.67.0: empieza la desinstalaci\u00f3n."},
        {origen, EVENTLOG_INFORMATION_TYPE, 2,
         L"Tavelora 0.19.67.0: la desinstalaci\u00f3n termin\u00f3 bien (c\u00f3digo 0)."}}},
      {{L"--silencioso"},
       false,
       1,
       {{origen, EVENTLOG_INFORMATION_TYPE, 1, L"Tavelora 0.19.67.0: empieza la instalaci\u00f3n."},
        {origen, EVENTLOG_ERROR_TYPE, 3,
         L"Tavelora 0.19.67.0: la instalaci\u00f3n fall\u00f3 (c\u00f3digo 1): "
         L"El paquete del instalador no es v\u00e1lido."}}},
      {{L"--silencioso", L"--actualizar"},
       false,
       1,
       {{origen, EVENTLOG_INFORMATION_TYPE, 1,
         L"Tavelora 0.19.67.0: empieza la actualizaci\u00f3n."},
        {origen, EVENTLOG_ERROR_TYPE, 3,
         L"Tavelora 0.19.67.0: la actualizaci\u00f3n fall\u00f3 (c\u00f3digo 1): "
         L"El paquete del instalador no es v\u00e1lido."}}},
      {{L"--silencioso", L"--desinstalar"},
       true,
       170,
       {{origen, EVENTLOG_INFORMATION_TYPE, 1,
         L"Tavelora 0.19.67.0: empieza la desinstalaci\u00f3n."},
        {origen, EVENTLOG_WARNING_TYPE, 4,
         L"Tavelora 0.19.67.0: la desinstalaci\u00f3n no se hizo (c\u00f3digo 170): "
         L"Ya hay otra instalaci\u00f3n en curso."}}},
      // The window's worker reports the failure with its box; the event carries the same text.
      {{},
       false,
       1,
       {{origen, EVENTLOG_INFORMATION_TYPE, 1, L"Tavelora 0.19.67.0: empieza la instalaci\u00f3n."},
        {origen, EVENTLOG_ERROR_TYPE, 3,
         L"Tavelora 0.19.67.0: la instalaci\u00f3n fall\u00f3 (c\u00f3digo 1): "
         L"El paquete del instalador no es v\u00e1lido."}}},
      {{L"--silencioso", L"--desinstalar", L"--mal"}, false, 1, {}},
  };
  for (const Caso& caso : casos) {
    std::optional<MaintenanceLock> otra;
    if (caso.ocupada)
      otra.emplace(AcquireMaintenanceLock(instalacion.carpeta() + L"\\agente\\TaveloraAgente.exe"));
    EventosInterceptados interceptados;
    std::vector<const wchar_t*> argumentos = {L"x.exe", L"--carpeta", instalacion.carpeta().c_str(),
                                              L"--registro", log.c_str()};
    for (const std::wstring& opcion : caso.opciones) argumentos.push_back(opcion.c_str());
    Ventana ventana;
    EXPECT_EQ(RunInstaller(ventana, static_cast<int>(argumentos.size()), argumentos.data()),
              caso.codigo)
        << LastLogLine(log);
    EXPECT_EQ(eventos, caso.esperados) << caso.codigo;
    const bool silenciosa = !caso.opciones.empty() && caso.opciones[0] == L"--silencioso";
    EXPECT_EQ(boxes.size(), silenciosa ? 0u : 1u);
    boxes.clear();
  }
}

// The real program, run as a script or an administrator would.
// While the installer holds its own file, nobody can rename it, delete it or write over it, so
// no other program can take its place at its path; once released, the file is free again.
TEST(OpenOwnExecutable, HoldsTheFileAgainstRenameDeletionAndWriting) {
  CarpetaTemporal descargas;
  const std::wstring instalador = descargas / L"TaveloraNativoInstalar.exe";
  pruebas::EscribirArchivo(instalador, "el instalador");
  const std::wstring otroNombre = descargas / L"apartado.exe";
  struct Intento {
    const char* nombre;
    bool (*hacer)(const std::wstring& ruta, const std::wstring& otra);
  };
  const Intento intentos[] = {
      {"rename",
       [](const std::wstring& ruta, const std::wstring& otra) {
         return MoveFileExW(ruta.c_str(), otra.c_str(), 0) != FALSE;
       }},
      {"delete", [](const std::wstring& ruta,
                    const std::wstring&) { return DeleteFileW(ruta.c_str()) != FALSE; }},
      {"open for writing",
       [](const std::wstring& ruta, const std::wstring&) {
         const UniqueHandle escritura(CreateFileW(
             ruta.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
             nullptr, OPEN_EXISTING, 0, nullptr));
         return static_cast<bool>(escritura);
       }},
  };
  {
    const UniqueHandle propio = OpenOwnExecutable(instalador);
    ASSERT_TRUE(propio);
    for (const Intento& intento : intentos) {
      SCOPED_TRACE(intento.nombre);
      EXPECT_FALSE(intento.hacer(instalador, otroNombre));
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    }
    EXPECT_EQ(LeerArchivo(instalador), "el instalador");
  }
  EXPECT_TRUE(MoveFileExW(instalador.c_str(), otroNombre.c_str(), 0));
  EXPECT_FALSE(OpenOwnExecutable(instalador));
}

TEST(InstallerProgram, MalformedCommandLinesExitOneAndLogTheReason) {
  CarpetaTemporal carpeta;
  const std::wstring log = carpeta / L"registro.log";
  const std::vector<std::vector<std::wstring>> cases = {
      {L"--silencioso", L"--registro", log, L"--Silencioso"},
      {L"--silencioso", L"--registro", log, L"--silencioso=1"},
      {L"--silencioso", L"--registro", log, L"-silencioso"},
      {L"--silencioso", L"--registro", log, L"--carpeta"},
      {L"--silencioso", L"--registro", log, L""},
  };
  for (const auto& arguments : cases) {
    const pruebas::Resultado r = EjecutarInstalador(arguments);
    EXPECT_TRUE(r.terminado);
    EXPECT_EQ(r.codigo, 1u);
    EXPECT_EQ(LastLogLine(log), "Argumentos del instalador no válidos.");
  }
  // A fault before --registro leaves nothing to log to.
  const std::wstring other = carpeta / L"otro.log";
  EXPECT_EQ(EjecutarInstalador({L"--silencioso", L"--x", L"--registro", other}).codigo, 1u);
  EXPECT_FALSE(Existe(other));
}

TEST(InstallerProgram, TestFoldersOutsideTheRulesGetTheirMessages) {
  CarpetaTemporal carpeta;
  const std::wstring log = carpeta / L"registro.log";
  const std::wstring root = L"C:\\TaveloraNativo\\pruebas-etapa8\\";
  struct Case {
    std::wstring folder;
    std::string message;
  } cases[] = {
      {L"C:\\TaveloraNativo\\TaveloraNativoUacPrueba-01234567",
       "--carpeta solo admite pruebas aisladas en pruebas-etapa8."},
      {root + L"TAVELORANATIVOUACPRUEBA-01234567",
       "--carpeta solo admite pruebas aisladas en pruebas-etapa8."},
      {root + L"TaveloraNativoUacPrueba-0123456z", "Sufijo de instalación temporal no válido."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        EjecutarInstalador({L"--silencioso", L"--registro", log, L"--carpeta", c.folder}).codigo,
        1u);
    EXPECT_EQ(LastLogLine(log), c.message);
  }
}

TEST(InstallerProgram, SilentLogPathThroughALinkFailsWithoutWritingIt) {
  CarpetaTemporal carpeta;
  CarpetaTemporal destino;
  pruebas::PlantarEnlaceCarpeta(carpeta / L"enlace", destino.ruta());
  const pruebas::Resultado r =
      EjecutarInstalador({L"--silencioso", L"--registro", carpeta / L"enlace\\r.log", L"--mal"});
  EXPECT_TRUE(r.terminado);
  EXPECT_EQ(r.codigo, 1u);
  EXPECT_FALSE(Existe(destino / L"r.log"));
}

// Answers the real program's boxes by their buttons, as a person would.
class BoxAnswerer {
 public:
  // Presses one button in each box as it comes; Finish() gives the texts the boxes showed.
  explicit BoxAnswerer(std::vector<int> buttons)
      : thread_([this, buttons] {
          for (const int button : buttons) {
            HWND box = pruebas::EsperarVentana(L"#32770", L"Tavelora", 20000);
            if (box == nullptr) {
              seen_.push_back(L"(no box)");
              return;
            }
            wchar_t text[2048] = {};
            GetDlgItemTextW(box, 0xFFFF, text, 2048);
            seen_.push_back(text);
            PostMessageW(box, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), 0);
            // Wait for this box to go before looking for the next one.
            for (int i = 0; i < 250 && IsWindow(box); ++i) ::Sleep(20);
          }
        }) {}
  std::vector<std::wstring> Finish() {
    thread_.join();
    return seen_;
  }

 private:
  std::vector<std::wstring> seen_;
  std::thread thread_;
};

TEST(InstallerProgram, AnsweringNoToTheFirstQuestionEndsTheRunWithoutALogLine) {
  pruebas::InstalacionPrueba instalacion;
  CarpetaTemporal carpeta;
  const std::wstring log = carpeta / L"registro.log";
  BoxAnswerer person({IDNO});
  const pruebas::Resultado r = EjecutarInstalador(
      {L"--desinstalar", L"--carpeta", instalacion.carpeta(), L"--registro", log});
  const std::vector<std::wstring> seen = person.Finish();
  EXPECT_TRUE(r.terminado);
  EXPECT_EQ(r.codigo, 0u);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], kFirstQuestion);
  EXPECT_FALSE(Existe(log));
}

TEST(InstallerProgram, AnsweringYesAsksTheSecondQuestionUnlessTheWipeWasRequested) {
  pruebas::InstalacionPrueba instalacion;
  CarpetaTemporal carpeta;
  const std::wstring log = carpeta / L"registro.log";
  {
    BoxAnswerer person({IDYES, IDNO, IDOK});
    const pruebas::Resultado r = EjecutarInstalador(
        {L"--desinstalar", L"--carpeta", instalacion.carpeta(), L"--registro", log});
    const std::vector<std::wstring> seen = person.Finish();
    EXPECT_TRUE(r.terminado);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0], kFirstQuestion);
    EXPECT_EQ(seen[1], kSecondQuestion);
  }
  {
    BoxAnswerer person({IDYES, IDOK});
    const pruebas::Resultado r =
        EjecutarInstalador({L"--desinstalar", L"--borrar-identidad", L"--carpeta",
                            instalacion.carpeta(), L"--registro", log});
    const std::vector<std::wstring> seen = person.Finish();
    EXPECT_TRUE(r.terminado);
    ASSERT_GE(seen.size(), 1u);
    EXPECT_EQ(seen[0], kFirstQuestion);
    if (seen.size() > 1) {
      EXPECT_NE(seen[1], kSecondQuestion);
    }
  }
}

}  // namespace
}  // namespace tavelora

namespace tavelora {
namespace {

// A copy of the installer whose embedded package has one byte of its first digest changed.
std::wstring DamagedInstallerCopy(const pruebas::CarpetaTemporal& carpeta) {
  std::string program =
      LeerArchivo(pruebas::CarpetaDeLasPruebas() + L"\\TaveloraNativoInstalar.exe");
  // The resource section comes after the code, which holds the magic as a constant too.
  const std::size_t magic = program.rfind("TVN10PK1");
  if (magic == std::string::npos) return {};
  program[magic + 8 + 8] = static_cast<char>(program[magic + 8 + 8] ^ 0x01);
  const std::wstring copy = carpeta / L"TaveloraNativoInstalar.exe";
  pruebas::EscribirArchivo(copy, program);
  return copy;
}

TEST(InstallerProgram, SilentRunsReadThePackageExceptForAnUninstall) {
  pruebas::InstalacionPrueba instalacion;
  CarpetaTemporal carpeta;
  const std::wstring log = carpeta / L"registro.log";
  const std::wstring damaged = DamagedInstallerCopy(carpeta);
  ASSERT_FALSE(damaged.empty()) << "the installer carries no package";
  const std::vector<std::wstring> install = {L"--silencioso", L"--carpeta", instalacion.carpeta(),
                                             L"--registro", log};
  const pruebas::Resultado refused = pruebas::Ejecutar(damaged, install);
  EXPECT_EQ(refused.codigo, 1u);
  EXPECT_EQ(LastLogLine(log),
            "El SHA-256 del contenido no coincide: no se ha escrito ningún archivo.");

  // The uninstall never reads the package: it reaches the engine, which finds nothing to remove.
  std::vector<std::wstring> uninstall = install;
  uninstall.push_back(L"--desinstalar");
  pruebas::Resultado r = pruebas::Ejecutar(damaged, uninstall);
  EXPECT_EQ(r.codigo, 0u);
  EXPECT_EQ(LastLogLine(log),
            "desinstalación: se conservan la identidad, las contraseñas y los datos de cada "
            "cuenta.");

  // The intact package decodes and the run reaches the engine, which stops at its first check
  // that a simulated failure belongs to a test installation.
  r = EjecutarInstalador({L"--silencioso", L"--prueba-fallo-arranque", L"--registro", log});
  EXPECT_EQ(r.codigo, 1u);
  EXPECT_EQ(LastLogLine(log), "El fallo simulado solo se admite en pruebas.");
}

}  // namespace
}  // namespace tavelora
