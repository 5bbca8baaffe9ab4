// File-system steps shared by the oracle-plan and greedy packers. Errors are reported with the
// library's own text, which names the operation and the path.
#include "planner/packer_files.hpp"

#include <system_error>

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

std::uint64_t archive_size_on_disk(const fs::path& archive_path) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(archive_path, error);
    if (error) fail(fs::filesystem_error("file_size", archive_path, error).what());
    return static_cast<std::uint64_t>(size);
}

}  // namespace vurn
