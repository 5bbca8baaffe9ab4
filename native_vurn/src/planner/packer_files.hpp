// File-system steps the two chunked packers share: emptying a verification folder before a
// restore, the written archive's size on disk, and the library's file-system errors carried as
// this program's one failure type.
#pragma once

#include <cstdint>
#include <filesystem>

#include "format/error.hpp"

namespace vurn {

// Runs the action; a std::filesystem::filesystem_error leaves it as a VurnError with the same text.
template <typename Action>
auto with_library_file_errors(Action&& action) -> decltype(action()) {
    try {
        return action();
    } catch (const std::filesystem::filesystem_error& error) {
        fail(error.what());
    }
}

// Removes whatever stands at the path (a folder tree, a file, a link, which is not followed).
// A missing path is fine; any other failure to query or remove it raises the library's text.
void remove_verify_folder(const std::filesystem::path& folder);

// The archive file's size in bytes; a failure raises the library's text.
std::uint64_t archive_size_on_disk(const std::filesystem::path& archive_path);

}  // namespace vurn
