// File-system steps shared by the oracle-plan and greedy packers. Errors are reported with the
// library's own text, which names the operation and the path.
#include "planner/packer_files.hpp"

#include "vurn/manifest.hpp"

namespace vurn {

std::uint64_t written_archive_size(std::uint64_t manifest_bytes, std::uint64_t payload_bytes) {
    return CONTAINER_HEADER_SIZE + manifest_bytes + payload_bytes + CONTAINER_FOOTER_SIZE;
}

}  // namespace vurn
