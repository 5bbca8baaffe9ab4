// File-system steps the two chunked packers share: the written archive's size, and the library's
// file-system errors carried as this program's one failure type.
#pragma once

#include <cstdint>
#include <filesystem>

#include "format/error.hpp"
#include "format/file_system_error.hpp"

namespace vurn {

// Runs the action; a std::filesystem::filesystem_error leaves it as a VurnError with the same text.
template <typename Action>
auto with_library_file_errors(Action&& action) -> decltype(action()) {
    try {
        return action();
    } catch (const std::filesystem::filesystem_error& error) {
        fail_file_system(error);
    }
}

// The size of the archive as written: header, manifest, payload and footer. Counted, never asked
// of the file, since a device or FIFO written through has no size of its own.
std::uint64_t written_archive_size(std::uint64_t manifest_bytes, std::uint64_t payload_bytes);

}  // namespace vurn
