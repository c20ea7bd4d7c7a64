#include "pruebas/apoyo/reloj_virtual.h"

#include <atomic>
#include <optional>

#include "pruebas/apoyo/intercepcion.h"

namespace tavelora::pruebas {

namespace {
std::atomic<std::uint64_t> ahora{0};
std::atomic<std::uint64_t> dormido{0};

ULONGLONG WINAPI FalsoGetTickCount64() {
  return ahora.load();
}
void WINAPI FalsoSleep(DWORD milliseconds) {
  ahora += milliseconds;
  dormido += milliseconds;
}
}  // namespace

struct RelojVirtual::Parches {
  std::optional<Intercepta<decltype(GetTickCount64)>> tick;
  std::optional<Intercepta<decltype(Sleep)>> sleep;
};

RelojVirtual::RelojVirtual(std::uint64_t start) : parches_(std::make_unique<Parches>()) {
  ahora = start;
  dormido = 0;
  // Either import may be absent from a test executable whose code never calls it.
  try {
    parches_->tick.emplace("GetTickCount64", &FalsoGetTickCount64);
  } catch (const std::logic_error&) {
  }
  try {
    parches_->sleep.emplace("Sleep", &FalsoSleep);
  } catch (const std::logic_error&) {
  }
}

RelojVirtual::~RelojVirtual() = default;

std::uint64_t RelojVirtual::Ahora() {
  return ahora.load();
}
void RelojVirtual::Avanzar(std::uint64_t milliseconds) {
  ahora += milliseconds;
}
std::uint64_t RelojVirtual::Dormido() {
  return dormido.load();
}

}  // namespace tavelora::pruebas
