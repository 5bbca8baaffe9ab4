// Container framing and manifest encodings: magics, sizes and flag values shared by the
// writers and readers of every manifest encoding.
#pragma once

#include <cstdint>

namespace vurn {

inline constexpr char CONTAINER_MAGIC[] = "VURNQDX";  // 7 bytes, no terminator on disk
inline constexpr char FOOTER_MAGIC[] = "VURNEND";     // 7 bytes, no terminator on disk
inline constexpr std::uint16_t CONTAINER_HEADER_VERSION = 1;
inline constexpr std::uint64_t CONTAINER_HEADER_SIZE = 125;
inline constexpr std::uint64_t CONTAINER_FOOTER_SIZE = 103;
inline constexpr std::uint64_t MIN_ARCHIVE_SIZE = 228;
inline constexpr std::uint32_t MANIFEST_FLAG_COMPACT = 1;
inline constexpr std::uint32_t MANIFEST_FLAG_P7B = 2;

inline constexpr char COMPACT_MANIFEST_MAGIC[] = "VURNCMP1";  // 8 bytes
inline constexpr char P7B_MANIFEST_MAGIC[] = "VURNP7B1";      // 8 bytes
inline constexpr std::uint64_t P7B_FLAG_RAW64_OFFSETS = 1;

inline constexpr int MANIFEST_OFFSET_MAX_ROUNDS = 8;
inline constexpr std::uint64_t PLAN_CHUNK_SIZE = 4096;

}  // namespace vurn
