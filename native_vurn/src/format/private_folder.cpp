// Private folders: made with mkdirat, opened with O_NOFOLLOW, removed through their handles.
#include "format/private_folder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "format/archive_paths.hpp"
#include "format/error.hpp"
#include "format/file_system_error.hpp"

namespace vurn {
namespace {

// Rounds of removing what stands at the name and making the folder: an entry that keeps coming
// back is someone racing for the name, and the check fails instead of waiting for them.
constexpr int MAKE_ATTEMPTS = 4;

[[noreturn]] void fail_unsafe(const std::filesystem::path& path) {
    fail(MSG_UNSAFE_VERIFY_FOLDER, path.generic_string());
}

[[noreturn]] void fail_system(const char* operation, const std::filesystem::path& path, int error) {
    fail_file_system(operation, path, std::error_code(error, std::generic_category()));
}

std::filesystem::path parent_or_current(const std::filesystem::path& path) {
    const std::filesystem::path parent = path.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

UniqueFd open_parent(const std::filesystem::path& path) {
    // The way to the parent is the user's own path; only the program's name below it is judged.
    const std::filesystem::path parent = parent_or_current(path);
    UniqueFd fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) fail_system("cannot create directories", parent, errno);
    return fd;
}

bool unsafe_error(int error) { return error == ELOOP || error == ENOTDIR || error == EPERM || error == EEXIST; }

}  // namespace

UniqueFd open_own_folder_at(const std::filesystem::path& path) {
    const UniqueFd parent = open_parent(path);
    UniqueFd folder;
    const int error = open_own_folder(parent.get(), path.filename().string(), folder);
    if (unsafe_error(error)) fail_unsafe(path);
    if (error != 0) fail_system("cannot create directories", path, error);
    return folder;
}

PrivateFolder::PrivateFolder(const std::filesystem::path& path)
    : path_(path), name_(path.filename().string()), parent_(open_parent(path)) {
    make();
}

PrivateFolder::PrivateFolder(UniqueFd parent, const std::filesystem::path& path)
    : path_(path), name_(path.filename().string()), parent_(std::move(parent)) {
    make();
}

void PrivateFolder::make() {
    if (name_.empty() || name_ == "." || name_ == "..") fail_unsafe(path_);
    for (int attempt = 0; attempt < MAKE_ATTEMPTS; ++attempt) {
        if (const int error = remove_own_entry(parent_.get(), name_); error != 0) {
            if (unsafe_error(error)) fail_unsafe(path_);
            fail_system("remove_all", path_, error);
        }
        const int error = make_private_folder(parent_.get(), name_, folder_);
        if (error == 0) return;
        if (error == EEXIST) continue;
        if (unsafe_error(error)) fail_unsafe(path_);
        fail_system("cannot create directories", path_, error);
    }
    fail_unsafe(path_);
}

PrivateFolder::~PrivateFolder() {
    if (kept_ || !folder_.valid()) return;
    empty_folder(folder_.get());
    if (name_refers_to(parent_.get(), name_, folder_.get())) ::unlinkat(parent_.get(), name_.c_str(), AT_REMOVEDIR);
}

std::filesystem::path PrivateFolder::canonical_path() const {
    return canonical_output_root(parent_or_current(path_)) / name_;
}

void PrivateFolder::remove() {
    int error = empty_folder(folder_.get());
    if (error == 0 && name_refers_to(parent_.get(), name_, folder_.get()) &&
        ::unlinkat(parent_.get(), name_.c_str(), AT_REMOVEDIR) != 0)
        error = errno;
    folder_.reset();
    if (error != 0) fail_system("remove_all", path_, error);
}

}  // namespace vurn
