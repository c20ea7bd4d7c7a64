#pragma once
// zlib stream decoder (RFC 1950 around RFC 1951 DEFLATE) with a hard bound on the output.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavelora {

// Decodes one zlib stream from memory into `output` (emptied first), never letting the output
// grow past `outputLimit`. True only when every block, the final block and the Adler-32 check
// value are good; on false the output's contents are meaningless. Never throws on bad input.
[[nodiscard]] bool InflateZlib(const std::uint8_t* input, std::size_t inputLength,
                               std::size_t outputLimit, std::vector<std::uint8_t>& output);

// Adler-32 of a block, continuing from `start` (1 for a new checksum).
[[nodiscard]] std::uint32_t Adler32(const std::uint8_t* data, std::size_t length,
                                    std::uint32_t start);

}  // namespace tavelora
