// What the two chunked packers share of writing: the written archive's size.
#pragma once

#include <cstdint>

namespace vurn {

// The size of the archive as written: header, manifest, payload and footer. Counted, never asked
// of the file, since a device or FIFO written through has no size of its own.
std::uint64_t written_archive_size(std::uint64_t manifest_bytes, std::uint64_t payload_bytes);

}  // namespace vurn
