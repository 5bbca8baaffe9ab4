// File-system steps shared by the oracle-plan and greedy packers. Errors are reported with the
// library's own text, which names the operation and the path.
#include "planner/packer_files.hpp"

#include <system_error>

#include "vurn/manifest.hpp"

namespace vurn {

namespace fs = std::filesystem;

void remove_verify_folder(const fs::path& folder) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(folder, error);
    if (error && error != std::errc::no_such_file_or_directory) {
        fail(fs::filesystem_error("symlink_status", folder, error).what());
    }
    if (!fs::exists(status)) return;
    fs::remove_all(folder, error);
    if (error) fail(fs::filesystem_error("remove_all", folder, error).what());
}

std::uint64_t written_archive_size(std::uint64_t manifest_bytes, std::uint64_t payload_bytes) {
    return CONTAINER_HEADER_SIZE + manifest_bytes + payload_bytes + CONTAINER_FOOTER_SIZE;
}

}  // namespace vurn
