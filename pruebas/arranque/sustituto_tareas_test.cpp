// What the Task Scheduler stand-in of the test prefix gives the installer's later callers beyond
// the autostart task: hidden tasks, enabling and disabling that persists, running a task, and
// actions that are not programs.

#include <gtest/gtest.h>

#include <windows.h>
#include <taskschd.h>
#include <wrl/client.h>

#include <string>

#include "pruebas/apoyo/carpetas.h"

namespace tavelora {
namespace {

using Microsoft::WRL::ComPtr;

constexpr CLSID kClaseTareas = {
    0x0f87369f, 0xa4e5, 0x4cfc, {0xbd, 0x3e, 0x73, 0xe6, 0x15, 0x45, 0x72, 0xdd}};

struct Bstr {
  explicit Bstr(const std::wstring& texto) : valor(SysAllocString(texto.c_str())) {}
  ~Bstr() { SysFreeString(valor); }
  BSTR valor;
};

VARIANT Vacio() {
  VARIANT v;
  VariantInit(&v);
  return v;
}

class SustitutoTareas : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    ComPtr<ITaskService> servicio;
    ASSERT_EQ(CoCreateInstance(kClaseTareas, nullptr, CLSCTX_INPROC_SERVER,
                               IID_PPV_ARGS(servicio.GetAddressOf())),
              S_OK);
    ASSERT_EQ(servicio->Connect(Vacio(), Vacio(), Vacio(), Vacio()), S_OK);
    ASSERT_EQ(servicio->GetFolder(Bstr(L"\\").valor, raiz_.GetAddressOf()), S_OK);
    carpeta_ = L"\\TaveloraPrueba-" + pruebas::SufijoAleatorio(12);
    ComPtr<ITaskFolder> nueva;
    ASSERT_EQ(raiz_->CreateFolder(Bstr(carpeta_).valor, Vacio(), nueva.GetAddressOf()), S_OK);
  }
  void TearDown() override {
    for (const wchar_t* nombre : {L"\\visible", L"\\oculta", L"\\com"})
      raiz_->DeleteTask(Bstr(carpeta_ + nombre).valor, 0);
    raiz_->DeleteFolder(Bstr(carpeta_).valor, 0);
    raiz_.Reset();
    CoUninitialize();
  }

  ComPtr<IRegisteredTask> Registrar(const wchar_t* nombre, const std::wstring& ajustes,
                                    const std::wstring& acciones) {
    const std::wstring xml =
        L"<?xml version=\"1.0\" encoding=\"UTF-16\"?><Task version=\"1.2\" "
        L"xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\"><Settings>" +
        ajustes + L"</Settings><Actions>" + acciones + L"</Actions></Task>";
    ComPtr<IRegisteredTask> tarea;
    EXPECT_EQ(
        raiz_->RegisterTask(Bstr(carpeta_ + nombre).valor, Bstr(xml).valor, TASK_CREATE, Vacio(),
                            Vacio(), TASK_LOGON_INTERACTIVE_TOKEN, Vacio(), tarea.GetAddressOf()),
        S_OK);
    return tarea;
  }

  LONG Cuenta(LONG opciones) {
    ComPtr<ITaskFolder> carpeta;
    ComPtr<IRegisteredTaskCollection> tareas;
    LONG cuenta = -1;
    if (SUCCEEDED(raiz_->GetFolder(Bstr(carpeta_).valor, carpeta.GetAddressOf())) &&
        SUCCEEDED(carpeta->GetTasks(opciones, tareas.GetAddressOf())))
      tareas->get_Count(&cuenta);
    return cuenta;
  }

  ComPtr<ITaskFolder> raiz_;
  std::wstring carpeta_;
};

TEST_F(SustitutoTareas, ListsHiddenTasksOnlyWhenAskedAndRefusesToCreateTwice) {
  const std::wstring exec = L"<Exec><Command>C:\\x.exe</Command></Exec>";
  Registrar(L"\\visible", L"", exec);
  Registrar(L"\\oculta", L"<Hidden>true</Hidden>", exec);
  EXPECT_EQ(Cuenta(0), 1);
  EXPECT_EQ(Cuenta(TASK_ENUM_HIDDEN), 2);
  ComPtr<IRegisteredTask> otra;
  EXPECT_EQ(raiz_->RegisterTask(Bstr(carpeta_ + L"\\visible").valor, Bstr(L"<Task/>").valor,
                                TASK_CREATE_OR_UPDATE, Vacio(), Vacio(), TASK_LOGON_NONE, Vacio(),
                                otra.GetAddressOf()),
            static_cast<HRESULT>(0x8004131A));
  ComPtr<ITaskFolder> repetida;
  EXPECT_EQ(raiz_->CreateFolder(Bstr(carpeta_).valor, Vacio(), repetida.GetAddressOf()),
            HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
}

TEST_F(SustitutoTareas, EnablingPersistsAndADisabledTaskDoesNotRun) {
  pruebas::CarpetaTemporal carpeta;
  const std::wstring marca = carpeta / L"corrio.txt";
  const ComPtr<IRegisteredTask> tarea =
      Registrar(L"\\visible", L"<Enabled>true</Enabled>",
                L"<Exec><Command>C:\\windows\\system32\\cmd.exe</Command><Arguments>/c echo "
                L"si&gt;\"" +
                    marca + L"\"</Arguments></Exec>");
  ASSERT_TRUE(tarea);
  ASSERT_EQ(tarea->put_Enabled(VARIANT_FALSE), S_OK);
  ComPtr<IRegisteredTask> leida;
  VARIANT_BOOL habilitada = VARIANT_TRUE;
  ASSERT_EQ(raiz_->GetTask(Bstr(carpeta_ + L"\\visible").valor, leida.GetAddressOf()), S_OK);
  ASSERT_EQ(leida->get_Enabled(&habilitada), S_OK);
  EXPECT_EQ(habilitada, VARIANT_FALSE);
  EXPECT_EQ(leida->Run(Vacio(), nullptr), static_cast<HRESULT>(0x80041326));

  ASSERT_EQ(leida->put_Enabled(VARIANT_TRUE), S_OK);
  EXPECT_EQ(leida->Stop(0), S_OK);
  ASSERT_EQ(leida->Run(Vacio(), nullptr), S_OK);
  for (int intento = 0; intento < 500 && !pruebas::Existe(marca); ++intento) Sleep(20);
  EXPECT_TRUE(pruebas::Existe(marca));
}

TEST_F(SustitutoTareas, AnActionThatIsNoProgramIsNoExecAction) {
  const ComPtr<IRegisteredTask> tarea = Registrar(
      L"\\com", L"",
      L"<ComHandler><ClassId>{00000000-0000-0000-0000-000000000001}</ClassId></ComHandler>"
      L"<Exec><Command>C:\\x.exe</Command></Exec>");
  ASSERT_TRUE(tarea);
  ComPtr<ITaskDefinition> definicion;
  ComPtr<IActionCollection> acciones;
  LONG cuenta = 0;
  ComPtr<IAction> primera;
  ComPtr<IAction> segunda;
  ComPtr<IExecAction> exec;
  ASSERT_EQ(tarea->get_Definition(definicion.GetAddressOf()), S_OK);
  ASSERT_EQ(definicion->get_Actions(acciones.GetAddressOf()), S_OK);
  ASSERT_EQ(acciones->get_Count(&cuenta), S_OK);
  EXPECT_EQ(cuenta, 2);
  ASSERT_EQ(acciones->get_Item(1, primera.GetAddressOf()), S_OK);
  ASSERT_EQ(acciones->get_Item(2, segunda.GetAddressOf()), S_OK);
  EXPECT_EQ(primera.As(&exec), E_NOINTERFACE);
  EXPECT_EQ(segunda.As(&exec), S_OK);
}

}  // namespace
}  // namespace tavelora
