#pragma once
// What every bounded reader asks of a file it opened without following links.

#include <windows.h>

#include <cstdint>
#include <optional>

namespace tavelora {

// Whether the open handle is a plain file: not a folder and not a link opened as itself.
[[nodiscard]] bool IsPlainFile(HANDLE file);

// The size of a plain file of at most `limit` bytes; nothing when the handle is not a plain
// file, its size cannot be read, or it is larger.
[[nodiscard]] std::optional<std::uint64_t> PlainFileSizeWithin(HANDLE file, std::uint64_t limit);

}  // namespace tavelora
