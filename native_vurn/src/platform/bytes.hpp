// Byte buffer vocabulary shared by every layer: owned outputs and read-only views.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vurn {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

}  // namespace vurn
