#include "producto/servicio/salto.h"

#include <windows.h>

#include <stdexcept>

#include "base/manejadores.h"
#include "base/text.h"

namespace tavelora::producto {

namespace {

// The installer reads at most this much and takes nothing empty for an answer.
constexpr std::size_t kJumpTestLimit = 8192;

[[noreturn]] void WriteFailed() {
  throw std::runtime_error("No se pudo escribir salto.txt.");
}

}  // namespace

void WriteJumpTestAnswer(const std::wstring& folder, const std::string& text) {
  if (text.empty() || text.size() > kJumpTestLimit) WriteFailed();
  const std::wstring target = folder + L"\\salto.txt";
  const std::wstring temporary =
      folder + L"\\salto.txt." + DecimalText(GetCurrentProcessId()) + L".tmp";
  {
    UniqueHandle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) WriteFailed();
    DWORD written = 0;
    if (!WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written != text.size() || !FlushFileBuffers(file.get())) {
      file.reset();
      DeleteFileW(temporary.c_str());
      WriteFailed();
    }
  }
  if (!MoveFileExW(temporary.c_str(), target.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DeleteFileW(temporary.c_str());
    WriteFailed();
  }
}

}  // namespace tavelora::producto
