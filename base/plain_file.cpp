#include "base/plain_file.h"

namespace tavelora {

bool IsPlainFile(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(file, &information)) return false;
  return (information.dwFileAttributes &
          (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

std::optional<std::uint64_t> PlainFileSizeWithin(HANDLE file, std::uint64_t limit) {
  LARGE_INTEGER size{};
  if (!IsPlainFile(file) || !GetFileSizeEx(file, &size) || size.QuadPart < 0 ||
      static_cast<std::uint64_t>(size.QuadPart) > limit)
    return std::nullopt;
  return static_cast<std::uint64_t>(size.QuadPart);
}

}  // namespace tavelora
