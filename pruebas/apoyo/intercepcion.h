#pragma once
// Fault injection by import interception: for the lifetime of the object, every call the test
// executable makes through one import (by function name, in any DLL) goes to a replacement.
// Replacements are captureless lambdas or plain functions; state they need lives in statics.

#include <windows.h>

#include <vector>

namespace tavelora::pruebas {

class ImportPatch {
 public:
  // Throws std::logic_error when the executable does not import that function at all, so a
  // test can never believe it intercepted a call that goes elsewhere.
  ImportPatch(const char* function, void* replacement);
  ~ImportPatch();
  ImportPatch(const ImportPatch&) = delete;
  ImportPatch& operator=(const ImportPatch&) = delete;

  [[nodiscard]] void* original() const { return original_; }

 private:
  std::vector<void**> slots_;
  void* original_ = nullptr;
};

template <typename Function>
class Intercepta {
 public:
  Intercepta(const char* function, Function* replacement)
      : patch_(function, reinterpret_cast<void*>(replacement)) {}

  // The real import, for replacements that fail only some calls.
  [[nodiscard]] Function* original() const {
    return reinterpret_cast<Function*>(patch_.original());
  }

 private:
  ImportPatch patch_;
};

// Intercepta<decltype(CopyFileW)> shorthand: INTERCEPTA(CopyFileW, replacement).
#define INTERCEPTA(function, ...) \
  ::tavelora::pruebas::Intercepta<decltype(function)>(#function, __VA_ARGS__)

}  // namespace tavelora::pruebas
