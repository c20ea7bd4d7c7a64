#include "arranque/task_scheduler.h"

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

}  // namespace tavelora
