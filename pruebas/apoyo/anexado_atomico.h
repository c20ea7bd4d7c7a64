#pragma once
// Windows appends each WriteFile on an append-only handle atomically at the end of the file, so
// writers in several processes never overwrite each other. Wine finds the end and writes in two
// steps, and two writers can land on the same offset. While this object lives, every WriteFile of
// the process is made atomic the way Windows does it (one machine-wide mutex around "seek to the
// end, write"); it never joins two calls, so a line split over two writes still interleaves.

#include <memory>

namespace tavelora::pruebas {

class AnexadoAtomico {
 public:
  AnexadoAtomico();
  ~AnexadoAtomico();
  AnexadoAtomico(const AnexadoAtomico&) = delete;
  AnexadoAtomico& operator=(const AnexadoAtomico&) = delete;

 private:
  struct Estado;
  std::unique_ptr<Estado> estado_;
};

}  // namespace tavelora::pruebas
