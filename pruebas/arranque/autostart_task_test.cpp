#include <gtest/gtest.h>

#include <windows.h>
#include <sddl.h>
#include <taskschd.h>
#include <wrl/client.h>

#include <string>
#include <vector>

#include "arranque/autostart_task.h"
#include "comun/install_options.h"
#include "pruebas/apoyo/carpetas.h"
#include "pruebas/apoyo/intercepcion.h"
#include "pruebas/apoyo/mensajes.h"

namespace tavelora {
namespace {

using Microsoft::WRL::ComPtr;
using pruebas::CarpetaTemporal;
using pruebas::Existe;
using pruebas::MessageOf;

constexpr wchar_t kSidPrefijo[] = L"S-1-5-21-0-0-0-1000";
constexpr char kCopiaPerdida[] = "La tarea de inicio apunta a una copia que ya no existe.";
constexpr CLSID kClaseTareas = {
    0x0f87369f, 0xa4e5, 0x4cfc, {0xbd, 0x3e, 0x73, 0xe6, 0x15, 0x45, 0x72, 0xdd}};

// The stand-in fails the named calls with the given HRESULTs while the object lives.
class FalloTareas {
 public:
  explicit FalloTareas(const wchar_t* pedido) {
    SetEnvironmentVariableW(L"TAVELORA_TAREAS_FALLO", pedido);
  }
  ~FalloTareas() { SetEnvironmentVariableW(L"TAVELORA_TAREAS_FALLO", nullptr); }
  FalloTareas(const FalloTareas&) = delete;
  FalloTareas& operator=(const FalloTareas&) = delete;
};

BSTR Texto(const std::wstring& texto) {
  return SysAllocString(texto.c_str());
}

VARIANT Vacio() {
  VARIANT v;
  VariantInit(&v);
  return v;
}

ComPtr<ITaskFolder> Raiz() {
  ComPtr<ITaskService> servicio;
  ComPtr<ITaskFolder> raiz;
  if (FAILED(CoCreateInstance(kClaseTareas, nullptr, CLSCTX_INPROC_SERVER,
                              IID_PPV_ARGS(servicio.GetAddressOf()))) ||
      FAILED(servicio->Connect(Vacio(), Vacio(), Vacio(), Vacio())) ||
      FAILED(servicio->GetFolder(Texto(L"\\"), raiz.GetAddressOf())))
    return nullptr;
  return raiz;
}

// Registers a definition the way another program (or an older installer) would.
HRESULT Registrar(const std::wstring& ruta, const std::wstring& xml,
                  TASK_LOGON_TYPE sesion = TASK_LOGON_INTERACTIVE_TOKEN) {
  const ComPtr<ITaskFolder> raiz = Raiz();
  if (!raiz) return E_FAIL;
  ComPtr<IRegisteredTask> tarea;
  return raiz->RegisterTask(Texto(ruta), Texto(xml), TASK_CREATE_OR_UPDATE, Vacio(), Vacio(),
                            sesion, Vacio(), tarea.GetAddressOf());
}

void Quitar(const std::wstring& ruta) {
  if (const ComPtr<ITaskFolder> raiz = Raiz()) raiz->DeleteTask(Texto(ruta), 0);
}

std::wstring ArchivoDeTarea(const std::wstring& ruta) {
  wchar_t sistema[MAX_PATH] = {};
  GetSystemDirectoryW(sistema, MAX_PATH);
  return std::wstring(sistema) + L"\\Tasks" + ruta;
}

std::wstring Reemplazar(std::wstring texto, const std::wstring& de, const std::wstring& a) {
  const std::size_t donde = texto.find(de);
  EXPECT_NE(donde, std::wstring::npos) << std::string(de.begin(), de.end());
  if (donde != std::wstring::npos) texto.replace(donde, de.size(), a);
  return texto;
}

std::string Estado(const AutostartState& e) {
  return std::string(e.active ? "activo" : "inactivo") + " error=" + std::to_string(e.error) +
         " mensaje=" + e.message +
         " programa=" + std::string(e.taskProgram.begin(), e.taskProgram.end()) +
         (e.otherCopy ? " otra copia" : "");
}

// The local name of a well-known account, as Task Scheduler may report it instead of the SID.
std::wstring NombreDeCuenta(const wchar_t* sidTexto) {
  PSID sid = nullptr;
  if (!ConvertStringSidToSidW(sidTexto, &sid)) return {};
  wchar_t nombre[256] = {};
  wchar_t dominio[256] = {};
  DWORD largoNombre = 256;
  DWORD largoDominio = 256;
  SID_NAME_USE uso{};
  const BOOL bien =
      LookupAccountSidW(nullptr, sid, nombre, &largoNombre, dominio, &largoDominio, &uso);
  LocalFree(sid);
  EXPECT_TRUE(bien);
  return bien ? nombre : L"";
}

std::string Vacia() {
  return Estado(AutostartState{});
}

// Each test: a single-threaded apartment, its own agent copy and task names, removed after.
class Autostart : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    copia_ = carpeta_ / L"TaveloraAgente.exe";
    pruebas::EscribirArchivo(copia_, "MZ");
    tarea_ = {copia_, Nombre(L"NativoPrueba-"), kSidPrefijo};
  }
  void TearDown() override {
    for (const std::wstring& ruta : nombres_) Quitar(ruta);
    CoUninitialize();
  }

  std::wstring Nombre(const std::wstring& base) {
    nombres_.push_back(L"\\Tavelora\\" + base + pruebas::SufijoAleatorio(12));
    return nombres_.back();
  }

  CarpetaTemporal carpeta_;
  std::wstring copia_;
  AutostartTask tarea_;
  std::vector<std::wstring> nombres_;
};

TEST_F(Autostart, TheTaskSchedulerStandInServesTheClassAndKeepsTasksAsFiles) {
  // Wine's own class would drop the action and could not list the folder.
  const ComPtr<ITaskFolder> raiz = Raiz();
  ASSERT_TRUE(raiz);
  EXPECT_NE(GetModuleHandleW(L"sustituto_tareas.dll"), nullptr);
  ASSERT_EQ(Registrar(tarea_.taskPath, BuildAutostartXml(tarea_)), S_OK);

  const std::string archivo = pruebas::LeerArchivo(ArchivoDeTarea(tarea_.taskPath));
  ASSERT_GE(archivo.size(), 2u);
  EXPECT_EQ(archivo.substr(0, 2), "\xFF\xFE");
  const std::wstring xml(reinterpret_cast<const wchar_t*>(archivo.data() + 2),
                         (archivo.size() - 2) / 2);
  EXPECT_NE(xml.find(L"<Command>" + copia_ + L"</Command>"), std::wstring::npos);

  ComPtr<ITaskFolder> carpeta;
  ComPtr<IRegisteredTaskCollection> tareas;
  LONG cuenta = 0;
  ASSERT_EQ(raiz->GetFolder(Texto(L"\\Tavelora"), carpeta.GetAddressOf()), S_OK);
  ASSERT_EQ(carpeta->GetTasks(TASK_ENUM_HIDDEN, tareas.GetAddressOf()), S_OK);
  ASSERT_EQ(tareas->get_Count(&cuenta), S_OK);
  EXPECT_GE(cuenta, 1);

  ComPtr<IRegisteredTask> ninguna;
  ComPtr<ITaskFolder> ningunaCarpeta;
  EXPECT_EQ(raiz->GetTask(Texto(L"\\Tavelora\\no-existe-nunca"), ninguna.GetAddressOf()),
            static_cast<HRESULT>(0x80070002));
  EXPECT_EQ(raiz->GetTask(Texto(L"\\no-existe-nunca\\tarea"), ninguna.GetAddressOf()),
            static_cast<HRESULT>(0x80070003));
  EXPECT_EQ(raiz->GetFolder(Texto(L"\\no-existe-nunca"), ningunaCarpeta.GetAddressOf()),
            static_cast<HRESULT>(0x80070002));
}

TEST(BuildAutostartXml, WritesTheDefinitionCharacterForCharacter) {
  struct Caso {
    std::wstring programa;
    std::wstring sid;
    std::wstring orden;    // the program as written
    std::wstring carpeta;  // its folder as written
    std::wstring usuario;  // the SID as written
  } casos[] = {
      {L"C:\\Program Files\\TaveloraNativo\\agente\\TaveloraAgente.exe", kSidPrefijo,
       L"C:\\Program Files\\TaveloraNativo\\agente\\TaveloraAgente.exe",
       L"C:\\Program Files\\TaveloraNativo\\agente", kSidPrefijo},
      {L"C:\\A&B\\agente\\T.exe", kSidPrefijo, L"C:\\A&amp;B\\agente\\T.exe",
       L"C:\\A&amp;B\\agente", kSidPrefijo},
      {L"C:\\x<y>z\\T.exe", kSidPrefijo, L"C:\\x&lt;y&gt;z\\T.exe", L"C:\\x&lt;y&gt;z",
       kSidPrefijo},
      {L"C:\\O'Brien\\T.exe", L"S-1-5-\"21\"", L"C:\\O'Brien\\T.exe", L"C:\\O'Brien",
       L"S-1-5-&quot;21&quot;"},
      {L"C:/barras/T.exe", kSidPrefijo, L"C:/barras/T.exe", L"C:/barras", kSidPrefijo},
      {L"T.exe", kSidPrefijo, L"T.exe", L"T.exe", kSidPrefijo},
  };
  for (const Caso& c : casos) {
    const std::wstring esperado =
        L"<?xml version=\"1.0\" encoding=\"UTF-16\"?>"
        L"<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">"
        L"<RegistrationInfo><Description>Inicia Tavelora nativo al entrar en Windows, elevado y "
        L"en la bandeja.</Description></RegistrationInfo>"
        L"<Triggers><LogonTrigger><Enabled>true</Enabled><UserId>" +
        c.usuario +
        L"</UserId></LogonTrigger></Triggers>"
        L"<Principals><Principal id=\"Autor\"><UserId>" +
        c.usuario +
        L"</UserId><LogonType>InteractiveToken</LogonType><RunLevel>HighestAvailable</RunLevel>"
        L"</Principal></Principals>"
        L"<Settings><MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>"
        L"<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>"
        L"<StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>"
        L"<ExecutionTimeLimit>PT0S</ExecutionTimeLimit><Enabled>true</Enabled></Settings>"
        L"<Actions Context=\"Autor\"><Exec><Command>" +
        c.orden + L"</Command><Arguments>--inicio-windows</Arguments><WorkingDirectory>" +
        c.carpeta + L"</WorkingDirectory></Exec></Actions></Task>";
    EXPECT_EQ(BuildAutostartXml({c.programa, L"\\Tavelora\\x", c.sid}), esperado)
        << std::string(c.programa.begin(), c.programa.end());
  }
}

// LocalSystem never logs on: its task fires at any logon and runs for the local Users group.
TEST(BuildAutostartXml, LocalSystemGetsTheTaskOfEveryMemberOfUsers) {
  EXPECT_EQ(
      BuildAutostartXml({L"C:\\A&B\\T.exe", L"\\Tavelora\\x", L"S-1-5-18"}),
      L"<?xml version=\"1.0\" encoding=\"UTF-16\"?>"
      L"<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">"
      L"<RegistrationInfo><Description>Inicia Tavelora nativo al entrar en Windows, elevado y "
      L"en la bandeja.</Description></RegistrationInfo>"
      L"<Triggers><LogonTrigger><Enabled>true</Enabled></LogonTrigger></Triggers>"
      L"<Principals><Principal id=\"Autor\"><GroupId>S-1-5-32-545</GroupId>"
      L"<RunLevel>HighestAvailable</RunLevel></Principal></Principals>"
      L"<Settings><MultipleInstancesPolicy>Parallel</MultipleInstancesPolicy>"
      L"<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>"
      L"<StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>"
      L"<ExecutionTimeLimit>PT0S</ExecutionTimeLimit><Enabled>true</Enabled></Settings>"
      L"<Actions Context=\"Autor\"><Exec><Command>C:\\A&amp;B\\T.exe</Command>"
      L"<Arguments>--inicio-windows</Arguments><WorkingDirectory>C:\\A&amp;B</WorkingDirectory>"
      L"</Exec></Actions></Task>");
}

// GetUserNameW answering a chosen account name.
struct Cuenta {
  static inline std::wstring nombre;
  static BOOL WINAPI Leer(LPWSTR buffer, LPDWORD tam) {
    if (*tam < nombre.size() + 1) {
      *tam = static_cast<DWORD>(nombre.size() + 1);
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    wcscpy(buffer, nombre.c_str());
    *tam = static_cast<DWORD>(nombre.size() + 1);
    return TRUE;
  }
};

TEST(MakeAutostartTask, DefaultsToThisProgramAndTheAccountsOwnTaskName) {
  struct Caso {
    std::wstring cuenta;
    std::wstring ruta;
  } casos[] = {
      {L"ana", L"\\Tavelora\\Inicio automatico nativo - ana"},
      {L"a:b", L"\\Tavelora\\Inicio automatico nativo - a_b"},
      {L"x\\/:*?\"<>|y", L"\\Tavelora\\Inicio automatico nativo - x_________y"},
      {L"José Núñez", L"\\Tavelora\\Inicio automatico nativo - José Núñez"},
      // Cut to the first 40 characters after the replacement.
      {L"0123456789012345678901234567890123456789ABCDEF",
       L"\\Tavelora\\Inicio automatico nativo - 0123456789012345678901234567890123456789"},
      {L"012345678901234567890123456789012345678|<>",
       L"\\Tavelora\\Inicio automatico nativo - 012345678901234567890123456789012345678_"},
  };
  auto usuario = INTERCEPTA(GetUserNameW, &Cuenta::Leer);
  for (const Caso& c : casos) {
    Cuenta::nombre = c.cuenta;
    const AutostartTask tarea = MakeAutostartTask(L"", L"");
    EXPECT_EQ(tarea.taskPath, c.ruta) << std::string(c.cuenta.begin(), c.cuenta.end());
    EXPECT_EQ(tarea.program, OwnExecutablePath());
    EXPECT_EQ(tarea.userSid, kSidPrefijo);
  }
  const AutostartTask dada = MakeAutostartTask(L"C:\\x\\a.exe", L"\\Tavelora\\NativoPrueba-0a1b");
  EXPECT_EQ(dada.program, L"C:\\x\\a.exe");
  EXPECT_EQ(dada.taskPath, L"\\Tavelora\\NativoPrueba-0a1b");
}

TEST(MakeAutostartTask, ThrowsWhenTheAccountCannotBeRead) {
  {
    auto token = INTERCEPTA(OpenProcessToken, [](HANDLE, DWORD, PHANDLE) -> BOOL {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    });
    EXPECT_EQ(MessageOf([] { (void)MakeAutostartTask(L"a.exe", L"\\Tavelora\\x"); }),
              "No se pudo leer el usuario.");
  }
  {
    auto informacion = INTERCEPTA(
        GetTokenInformation, [](HANDLE, TOKEN_INFORMATION_CLASS, LPVOID, DWORD, PDWORD) -> BOOL {
          SetLastError(ERROR_ACCESS_DENIED);
          return FALSE;
        });
    EXPECT_EQ(MessageOf([] { (void)MakeAutostartTask(L"a.exe", L"\\Tavelora\\x"); }),
              "No se pudo leer el SID.");
  }
  {
    auto convertir = INTERCEPTA(ConvertSidToStringSidW, [](PSID, LPWSTR*) -> BOOL {
      SetLastError(ERROR_INVALID_SID);
      return FALSE;
    });
    EXPECT_EQ(MessageOf([] { (void)MakeAutostartTask(L"a.exe", L"\\Tavelora\\x"); }),
              "SID no valido.");
  }
  {
    auto usuario = INTERCEPTA(GetUserNameW, [](LPWSTR, LPDWORD) -> BOOL {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    });
    EXPECT_EQ(MessageOf([] { (void)MakeAutostartTask(L"a.exe", L""); }),
              "No se pudo leer el usuario.");
    EXPECT_EQ(MessageOf([] { (void)CurrentUserName(); }), "No se pudo leer el usuario.");
  }
}

TEST(AccountMatchesSid, TakesTheSidOrAnAccountNameThatResolvesToIt) {
  EXPECT_TRUE(AccountMatchesSid(kSidPrefijo, kSidPrefijo));
  EXPECT_TRUE(AccountMatchesSid(L"s-1-5-21-0-0-0-1000", kSidPrefijo));
  EXPECT_TRUE(AccountMatchesSid(CurrentUserName(), kSidPrefijo));
  EXPECT_FALSE(AccountMatchesSid(L"", kSidPrefijo));
  EXPECT_FALSE(AccountMatchesSid(L"S-1-5-21-0-0-0-1001", kSidPrefijo));
  EXPECT_FALSE(AccountMatchesSid(L"nadie-" + pruebas::SufijoAleatorio(8), kSidPrefijo));
}

TEST(AutostartError, GivesTheMessageOfTheHresult) {
  EXPECT_EQ(AutostartError(static_cast<std::int32_t>(0x80070005)).message,
            "Windows no ha permitido cambiar la tarea. Abre Tavelora como administrador.");
  const AutostartState otro = AutostartError(static_cast<std::int32_t>(0x80070057));
  EXPECT_EQ(otro.message, "No se pudo cambiar el inicio automático (error 2147942487).");
  EXPECT_EQ(otro.error, static_cast<std::int32_t>(0x80070057));
  EXPECT_FALSE(otro.active);
  EXPECT_TRUE(otro.taskProgram.empty());
}

TEST_F(Autostart, RegistersReadsBackActiveAndReplacesOnTheSecondRegistration) {
  const AutostartState estado = ApplyAutostart(tarea_, true);
  EXPECT_EQ(Estado(estado),
            "activo error=0 mensaje= programa=" + std::string(copia_.begin(), copia_.end()));
  EXPECT_TRUE(Existe(ArchivoDeTarea(tarea_.taskPath)));
  EXPECT_EQ(Estado(ReadAutostartState(tarea_)), Estado(estado));

  // Create-or-update: the same name now starts another copy.
  AutostartTask otra = tarea_;
  otra.program = carpeta_ / L"Otra.exe";
  pruebas::EscribirArchivo(otra.program, "MZ");
  EXPECT_TRUE(ApplyAutostart(otra, true).active);
  const AutostartState visto = ReadAutostartState(tarea_);
  EXPECT_EQ(Estado(visto),
            "activo error=0 mensaje=El inicio está activo y usa otra copia de "
            "Tavelora. programa=" +
                std::string(otra.program.begin(), otra.program.end()) + " otra copia");
}

TEST_F(Autostart, DisablingDeletesTheTaskAndIsQuietWhenThereIsNone) {
  EXPECT_EQ(Estado(ApplyAutostart(tarea_, false)), Vacia());
  ASSERT_TRUE(ApplyAutostart(tarea_, true).active);
  EXPECT_EQ(Estado(ApplyAutostart(tarea_, false)), Vacia());
  EXPECT_FALSE(Existe(ArchivoDeTarea(tarea_.taskPath)));
  EXPECT_EQ(Estado(ReadAutostartState(tarea_)), Vacia());
}

TEST_F(Autostart, ReadsBackEveryReasonForNotBeingActive) {
  const std::wstring xml = BuildAutostartXml(tarea_);
  const std::string programa(copia_.begin(), copia_.end());
  const std::string perdida =
      "inactivo error=0 mensaje=" + std::string(kCopiaPerdida) + " programa=";
  const std::string ajustes = "inactivo error=0 mensaje= programa=" + programa;
  const std::wstring disparador = L"<LogonTrigger><Enabled>true</Enabled>";
  struct Caso {
    const char* nombre;
    std::wstring xml;
    std::string estado;
    TASK_LOGON_TYPE sesion = TASK_LOGON_INTERACTIVE_TOKEN;
  } casos[] = {
      {"programa borrado", Reemplazar(xml, copia_ + L"</Command>", copia_ + L".no</Command>"),
       perdida},
      {"argumentos cambiados", Reemplazar(xml, L">--inicio-windows<", L">--otro<"), perdida},
      {"sin argumentos", Reemplazar(xml, L"<Arguments>--inicio-windows</Arguments>", L""), perdida},
      {"carpeta como programa",
       Reemplazar(xml, copia_ + L"</Command>", carpeta_.ruta() + L"</Command>"), perdida},
      {"otra cuenta",
       Reemplazar(xml, L"<UserId>S-1-5-21-0-0-0-1000</UserId><LogonType>",
                  L"<UserId>S-1-5-21-0-0-0-1001</UserId><LogonType>"),
       Vacia()},
      {"nivel", Reemplazar(xml, L"HighestAvailable", L"LeastPrivilege"), Vacia()},
      {"tipo de sesión", Reemplazar(xml, L"InteractiveToken", L"Password"), Vacia(),
       TASK_LOGON_PASSWORD},
      {"dos disparadores",
       Reemplazar(xml, L"<Triggers>",
                  L"<Triggers><BootTrigger><Enabled>true</Enabled></BootTrigger>"),
       Vacia()},
      {"disparador de arranque",
       Reemplazar(Reemplazar(xml, L"<LogonTrigger>", L"<BootTrigger>"), L"</LogonTrigger>",
                  L"</BootTrigger>"),
       Vacia()},
      {"disparador apagado", Reemplazar(xml, disparador, L"<LogonTrigger><Enabled>false</Enabled>"),
       Vacia()},
      {"disparador de otra cuenta",
       Reemplazar(xml, L"<UserId>S-1-5-21-0-0-0-1000</UserId></LogonTrigger>",
                  L"<UserId>S-1-5-21-0-0-0-1001</UserId></LogonTrigger>"),
       Vacia()},
      {"dos acciones",
       Reemplazar(xml, L"</Exec></Actions>",
                  L"</Exec><Exec><Command>C:\\otro.exe</Command></Exec></Actions>"),
       Vacia()},
      {"tarea apagada",
       Reemplazar(xml, L"<Enabled>true</Enabled></Settings>",
                  L"<Enabled>false</Enabled></Settings>"),
       Vacia()},
      {"sin arrancar con batería",
       Reemplazar(xml, L"<DisallowStartIfOnBatteries>false", L"<DisallowStartIfOnBatteries>true"),
       ajustes},
      {"parar con batería",
       Reemplazar(xml, L"<StopIfGoingOnBatteries>false", L"<StopIfGoingOnBatteries>true"), ajustes},
      {"límite de tiempo", Reemplazar(xml, L"PT0S", L"PT72H"), ajustes},
      {"instancias", Reemplazar(xml, L"IgnoreNew", L"Parallel"), ajustes},
      {"nombre de cuenta en vez de SID",
       Reemplazar(Reemplazar(xml, L"<UserId>S-1-5-21-0-0-0-1000</UserId><LogonType>",
                             L"<UserId>" + CurrentUserName() + L"</UserId><LogonType>"),
                  L"<UserId>S-1-5-21-0-0-0-1000</UserId></LogonTrigger>",
                  L"<UserId>" + CurrentUserName() + L"</UserId></LogonTrigger>"),
       "activo error=0 mensaje= programa=" + programa},
  };
  for (const Caso& c : casos) {
    ASSERT_EQ(Registrar(tarea_.taskPath, c.xml, c.sesion), S_OK) << c.nombre;
    EXPECT_EQ(Estado(ReadAutostartState(tarea_)), c.estado) << c.nombre;
  }
}

TEST_F(Autostart, LocalSystemsGroupTaskReadsBackActiveOnlyAsTheGroupsTask) {
  AutostartTask sistema = tarea_;
  sistema.userSid = L"S-1-5-18";
  const std::string activa =
      "activo error=0 mensaje= programa=" + std::string(copia_.begin(), copia_.end());
  EXPECT_EQ(Estado(ApplyAutostart(sistema, true)), activa);
  const std::wstring xml = BuildAutostartXml(sistema);
  struct Caso {
    const char* nombre;
    std::wstring xml;
    std::string estado;
    TASK_LOGON_TYPE sesion = TASK_LOGON_GROUP;
  } casos[] = {
      {"tal cual", xml, activa},
      {"grupo por su nombre",
       Reemplazar(xml, L">S-1-5-32-545<", L">" + NombreDeCuenta(L"S-1-5-32-545") + L"<"), activa},
      {"otro grupo", Reemplazar(xml, L">S-1-5-32-545<", L">S-1-5-32-544<"), Vacia()},
      // Windows does not document which logon type a group principal reads back with: the
      // group's task is known by its GroupId.
      {"grupo con otro tipo de sesión",
       Reemplazar(xml, L"</GroupId>", L"</GroupId><LogonType>InteractiveToken</LogonType>"), activa,
       TASK_LOGON_INTERACTIVE_TOKEN},
      // While one user's agent runs, a single-instance task starts none at the next logon.
      {"una instancia a la vez", Reemplazar(xml, L"Parallel", L"IgnoreNew"),
       "inactivo error=0 mensaje= programa=" + std::string(copia_.begin(), copia_.end())},
      {"disparador de una cuenta",
       Reemplazar(xml, L"<Enabled>true</Enabled></LogonTrigger>",
                  L"<Enabled>true</Enabled><UserId>S-1-5-18</UserId></LogonTrigger>"),
       Vacia()},
      {"la tarea de la cuenta", BuildAutostartXml(tarea_), Vacia(), TASK_LOGON_INTERACTIVE_TOKEN},
  };
  for (const Caso& c : casos) {
    ASSERT_EQ(Registrar(sistema.taskPath, c.xml, c.sesion), S_OK) << c.nombre;
    EXPECT_EQ(Estado(ReadAutostartState(sistema)), c.estado) << c.nombre;
  }
  // And the account's own task does not take the group's for its own.
  ASSERT_EQ(Registrar(tarea_.taskPath, xml, TASK_LOGON_GROUP), S_OK);
  EXPECT_EQ(Estado(ReadAutostartState(tarea_)), Vacia());
}

TEST_F(Autostart, TaskSchedulerFailuresComeBackAsValues) {
  struct Caso {
    const wchar_t* fallo;
    bool habilitar;
    std::int32_t error;
    const char* mensaje;
  } casos[] = {
      {L"ITaskFolder::RegisterTask=0x80070005", true, static_cast<std::int32_t>(0x80070005),
       "Windows no ha permitido cambiar la tarea. Abre Tavelora como administrador."},
      {L"ITaskFolder::DeleteTask=0x80070005", false, static_cast<std::int32_t>(0x80070005),
       "Windows no ha permitido cambiar la tarea. Abre Tavelora como administrador."},
      {L"ITaskService::Connect=0x80004005", true, static_cast<std::int32_t>(0x80004005),
       "No se pudo cambiar el inicio automático (error 2147500037)."},
      {L"ITaskService::GetFolder=0x8007000E", false, static_cast<std::int32_t>(0x8007000E),
       "No se pudo cambiar el inicio automático (error 2147942414)."},
      // "\Tavelora" cannot be opened and cannot be made.
      {L"ITaskFolder::GetFolder=0x80070002;ITaskFolder::CreateFolder=0x80070005", true,
       static_cast<std::int32_t>(0x80070005),
       "Windows no ha permitido cambiar la tarea. Abre Tavelora como administrador."},
      {L"IClassFactory::CreateInstance=0x80040154", true, static_cast<std::int32_t>(0x80040154),
       "No se pudo cambiar el inicio automático (error 2147746132)."},
      // The read-back after a registration that worked.
      {L"ITaskFolder::GetTask=0x80070005", true, static_cast<std::int32_t>(0x80070005),
       "Windows no ha permitido cambiar la tarea. Abre Tavelora como administrador."},
      {L"IRegisteredTask::get_Definition=0x80004005", true, static_cast<std::int32_t>(0x80004005),
       "No se pudo cambiar el inicio automático (error 2147500037)."},
  };
  ASSERT_TRUE(ApplyAutostart(tarea_, true).active);
  for (const Caso& c : casos) {
    FalloTareas fallo(c.fallo);
    const AutostartState estado = ApplyAutostart(tarea_, c.habilitar);
    EXPECT_FALSE(estado.active) << Estado(estado);
    EXPECT_EQ(estado.error, c.error) << Estado(estado);
    EXPECT_EQ(estado.message, c.mensaje) << Estado(estado);
  }
  // The task did not go with the failed deletion.
  EXPECT_TRUE(ReadAutostartState(tarea_).active);
}

TEST_F(Autostart, RemoveNativeTasksTakesExactlyTheTasksThatStartTheCopy) {
  const std::wstring xml = BuildAutostartXml(tarea_);
  const std::wstring oculta = Nombre(L"oculta-");
  const std::wstring mayusculas = Nombre(L"mayusculas-");
  const std::wstring otraCopia = Nombre(L"otra-copia-");
  const std::wstring otrosArgumentos = Nombre(L"otros-argumentos-");
  const std::wstring red = Nombre(L"red-");
  ASSERT_TRUE(ApplyAutostart(tarea_, true).active);
  // Another account's task for the same copy, hidden from a plain listing.
  ASSERT_EQ(Registrar(oculta, Reemplazar(Reemplazar(xml, L"<Enabled>true</Enabled></Settings>",
                                                    L"<Enabled>true</Enabled><Hidden>true</Hidden>"
                                                    L"</Settings>"),
                                         L"S-1-5-21-0-0-0-1000", L"S-1-5-21-0-0-0-1001")),
            S_OK);
  std::wstring copiaEnMayusculas = copia_;
  for (wchar_t& c : copiaEnMayusculas) c = static_cast<wchar_t>(towupper(c));
  ASSERT_EQ(Registrar(mayusculas,
                      Reemplazar(xml, copia_ + L"</Command>", copiaEnMayusculas + L"</Command>")),
            S_OK);
  ASSERT_EQ(Registrar(otraCopia, Reemplazar(xml, copia_ + L"</Command>",
                                            carpeta_ / L"otra\\TaveloraAgente.exe</Command>")),
            S_OK);
  ASSERT_EQ(Registrar(otrosArgumentos, Reemplazar(xml, L">--inicio-windows<", L">--visor<")), S_OK);
  ASSERT_EQ(Registrar(red, Reemplazar(xml, copia_ + L"</Command>",
                                      L"\\\\servidor\\recurso\\TaveloraAgente.exe</Command>")),
            S_OK);

  RemoveNativeTasks(copia_);
  EXPECT_FALSE(Existe(ArchivoDeTarea(tarea_.taskPath)));
  EXPECT_FALSE(Existe(ArchivoDeTarea(oculta)));
  EXPECT_FALSE(Existe(ArchivoDeTarea(mayusculas)));
  EXPECT_TRUE(Existe(ArchivoDeTarea(otraCopia)));
  EXPECT_TRUE(Existe(ArchivoDeTarea(otrosArgumentos)));
  EXPECT_TRUE(Existe(ArchivoDeTarea(red)));
  // Nothing left to do is no failure.
  RemoveNativeTasks(copia_);
}

TEST_F(Autostart, RemoveNativeTasksStopsWithTheMessageOfTheFailingStep) {
  struct Caso {
    const wchar_t* fallo;
    const char* mensaje;
  } casos[] = {
      {L"IClassFactory::CreateInstance=0x80040154", "No se pudo abrir Task Scheduler."},
      {L"ITaskService::Connect=0x80070005", "No se pudo conectar con las tareas."},
      {L"ITaskService::GetFolder=0x80070005", "No se pudo consultar la carpeta de tareas."},
      {L"ITaskService::GetFolder=0x80070002", "(no exception)"},
      {L"ITaskService::GetFolder=0x80070003", "(no exception)"},
      {L"ITaskFolder::GetTasks=0x80070005", "No se pudieron enumerar las tareas nativas."},
      {L"IRegisteredTaskCollection::get_Count=0x80004005",
       "No se pudieron enumerar las tareas nativas."},
      {L"IRegisteredTaskCollection::get_Item=0x80004005", "No se pudo leer una tarea."},
      {L"IRegisteredTask::get_Name=0x80004005", "No se pudo leer el nombre de una tarea."},
      {L"ITaskFolder::DeleteTask=0x80070005", "No se pudo quitar una tarea de la copia instalada."},
      // An unreadable definition or action list passes the task over.
      {L"IRegisteredTask::get_Definition=0x80004005", "(no exception)"},
      {L"ITaskDefinition::get_Actions=0x80004005", "(no exception)"},
      {L"IExecAction::get_Arguments=0x80004005", "(no exception)"},
  };
  ASSERT_TRUE(ApplyAutostart(tarea_, true).active);
  for (const Caso& c : casos) {
    FalloTareas fallo(c.fallo);
    EXPECT_EQ(MessageOf([&] { RemoveNativeTasks(copia_); }), c.mensaje) << std::string(c.mensaje);
    EXPECT_TRUE(Existe(ArchivoDeTarea(tarea_.taskPath))) << std::string(c.mensaje);
  }
  {
    auto crear = INTERCEPTA(CoCreateInstance,
                            [](REFCLSID, LPUNKNOWN, DWORD, REFIID, LPVOID* salida) -> HRESULT {
                              *salida = nullptr;
                              return REGDB_E_CLASSNOTREG;
                            });
    EXPECT_EQ(MessageOf([&] { RemoveNativeTasks(copia_); }), "No se pudo abrir Task Scheduler.");
  }
}

}  // namespace
}  // namespace tavelora
