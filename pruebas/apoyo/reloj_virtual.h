#pragma once
// Virtual time for the code under test: GetTickCount64 reads a counter that only Sleep (and the
// timeouts of the waits a test routes here) move forward, so a 60-second timeout runs in
// microseconds and a test can assert on how much time the code believed passed.

#include <windows.h>

#include <cstdint>
#include <memory>

namespace tavelora::pruebas {

class RelojVirtual {
 public:
  explicit RelojVirtual(std::uint64_t start = 1'000'000);
  ~RelojVirtual();
  RelojVirtual(const RelojVirtual&) = delete;
  RelojVirtual& operator=(const RelojVirtual&) = delete;

  [[nodiscard]] static std::uint64_t Ahora();
  static void Avanzar(std::uint64_t milliseconds);
  // Total of every Sleep the code under test asked for.
  [[nodiscard]] static std::uint64_t Dormido();

 private:
  struct Parches;
  std::unique_ptr<Parches> parches_;
};

}  // namespace tavelora::pruebas
