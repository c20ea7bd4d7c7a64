#include "arranque/task_scheduler.h"

#include "base/manejadores.h"

namespace tavelora {
namespace {

// The Task Scheduler service object, {0F87369F-A4E5-4CFC-BD3E-73E6154572DD}.
constexpr CLSID kTaskSchedulerClass = {
    0x0f87369f, 0xa4e5, 0x4cfc, {0xbd, 0x3e, 0x73, 0xe6, 0x15, 0x45, 0x72, 0xdd}};

}  // namespace

VARIANT EmptyVariant() {
  VARIANT value;
  VariantInit(&value);
  return value;
}

HRESULT CreateTaskService(Microsoft::WRL::ComPtr<ITaskService>& service) {
  return CoCreateInstance(kTaskSchedulerClass, nullptr, CLSCTX_INPROC_SERVER,
                          IID_PPV_ARGS(service.ReleaseAndGetAddressOf()));
}

HRESULT ConnectLocal(ITaskService* service) {
  return service->Connect(EmptyVariant(), EmptyVariant(), EmptyVariant(), EmptyVariant());
}

HRESULT OpenProductTaskFolder(ITaskFolder* root, bool create,
                              Microsoft::WRL::ComPtr<ITaskFolder>& folder) {
  HRESULT result = root->GetFolder(MakeBstr(L"\\Tavelora").get(), folder.ReleaseAndGetAddressOf());
  if (SUCCEEDED(result) && folder) return S_OK;
  if (!create) return FAILED(result) ? result : E_POINTER;
  result = root->CreateFolder(MakeBstr(L"Tavelora").get(), EmptyVariant(),
                              folder.ReleaseAndGetAddressOf());
  return FAILED(result) ? result : (folder ? S_OK : E_POINTER);
}

}  // namespace tavelora
