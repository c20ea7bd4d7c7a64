#include "motor/exe_version.h"

#include <windows.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace tavelora {
namespace {

constexpr DWORD kMaxVersionInfoBytes = 1'048'576;
constexpr UINT kFixedFileInfoBytes = 52;
constexpr DWORD kFixedFileInfoSignature = 0xFEEF04BD;

}  // namespace

std::string VersionText(const ExeVersion& version) {
  return std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
         std::to_string(version.build) + "." + std::to_string(version.revision);
}

std::string DisplayVersionText(const ExeVersion& version) {
  std::string text = VersionText(version);
  if (version.revision == 0) text.resize(text.size() - 2);
  return text;
}

ExeVersion ReadExeVersion(const std::wstring& path) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0 || size > kMaxVersionInfoBytes)
    throw std::runtime_error("El exe no tiene versión.");
  std::vector<std::uint8_t> block(size);
  void* fixed = nullptr;
  UINT fixedBytes = 0;
  if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data()) ||
      !VerQueryValueW(block.data(), L"\\", &fixed, &fixedBytes) || fixed == nullptr ||
      fixedBytes < kFixedFileInfoBytes)
    throw std::runtime_error("Versión del exe no válida.");
  VS_FIXEDFILEINFO info{};
  std::memcpy(&info, fixed, sizeof info);
  if (info.dwSignature != kFixedFileInfoSignature)
    throw std::runtime_error("Versión del exe no válida.");
  return ExeVersion{HIWORD(info.dwFileVersionMS), LOWORD(info.dwFileVersionMS),
                    HIWORD(info.dwFileVersionLS), LOWORD(info.dwFileVersionLS)};
}

}  // namespace tavelora
