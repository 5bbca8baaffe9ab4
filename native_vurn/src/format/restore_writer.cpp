// The restore writer: temporary files beside their targets, renamed into place only on commit.
#include "format/restore_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

#include "format/archive_paths.hpp"
#include "format/error.hpp"
#include "format/file_io.hpp"

namespace vurn {
namespace {

// Atomic, so setting the hook in one thread while another runs it is no data race. Null means
// nothing is called.
std::atomic<RestoreWriteHook> restore_write_hook{nullptr};

[[noreturn]] void fail_folder(const std::filesystem::path& folder, int error) {
    // A link (or a file) where a checked folder stood: the tree changed under the restore.
    if (error == ELOOP || error == ENOTDIR) fail(std::string(MSG_UNSAFE_OUTSIDE_OUTPUT_DIR));
    // The exception is built only for its text, which carries the operation, the folder and the
    // system's reason; `fail` then reports that text.
    fail(std::filesystem::filesystem_error("cannot create directories", folder,
                                           std::error_code(error, std::generic_category()))
             .what());
}

// The order of paths compared one name after another, as std::filesystem::path compares them,
// without building paths: "/" sorts before every other byte.
bool path_order_less(const std::string& a, const std::string& b) {
    // The + 1 keeps rank 0 for "/" alone, even against a zero byte, and the unsigned cast puts
    // bytes from 0x80 up after ASCII. With "a/b" and "a-b", "/" ranks 0 and "-" (45) ranks 46, so
    // "a/b" comes first; plain byte order would put it second, as "/" is 47.
    const auto rank = [](char c) { return c == '/' ? 0 : static_cast<int>(static_cast<unsigned char>(c)) + 1; };
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [&](char x, char y) { return rank(x) < rank(y); });
}

}  // namespace

void set_restore_write_hook(RestoreWriteHook hook) { restore_write_hook.store(hook); }

void run_restore_write_hook() {
    // One load serves both the test and the call, so a hook cleared in between cannot turn this
    // into a call through null.
    if (const RestoreWriteHook hook = restore_write_hook.load()) hook();
}

RestoreWriter::RestoreWriter(std::filesystem::path root) : root_(std::move(root)), root_text_(root_.generic_string()) {}

// A commit that fails half way leaves `committed_` false, so this cleans up after it too.
RestoreWriter::~RestoreWriter() {
    if (!committed_) discard();
}

void RestoreWriter::open_root() {
    // The output folder's own path is the user's to choose, links included; only what lies
    // below it is opened through handles.
    std::vector<std::filesystem::path> missing;
    // Walks up until something exists; a link counts, since it is not followed here. With only /a
    // present, root /a/b/c gives the list /a/b/c, /a/b. A relative root ends at the empty path, an
    // absolute one at "/", which is its own parent.
    for (std::filesystem::path p = root_; !p.empty(); p = p.parent_path()) {
        std::error_code error;
        const auto status = std::filesystem::symlink_status(p, error);
        if (!error && std::filesystem::exists(status)) break;
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    // The list runs from child to parent, so it is read backwards: `mkdir` needs the parent to be
    // there.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0777) == 0) {
            // Only folders made here are recorded. One that appeared in the meantime (EEXIST) is
            // used, but `discard` will not remove it.
            created_roots_.push_back(*it);
        } else if (errno != EEXIST) {
            fail_folder(*it, errno);
        }
    }
    const int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail_folder(root_, errno);
    folders_.emplace(UniqueFd(fd), std::size_t{1024}, true);
}

RestoreWriter::File& RestoreWriter::begin(const std::filesystem::path& target) {
    return begin(target.generic_string());
}

RestoreWriter::File& RestoreWriter::begin(const std::string& target) {
    const std::string& text = target;
    // Targets come from the resolver and lie strictly below the root.
    if (text.size() <= root_text_.size() + 1 || text.compare(0, root_text_.size(), root_text_) != 0 ||
        (root_text_.back() != '/' && text[root_text_.size()] != '/'))
        fail_write(target);
    // For root "/out" and target "/out/a/b.txt", `start` is 5, `relative` is "a/b.txt", the folder
    // is "a" and the final name "b.txt". A target directly in the root gives an empty folder.
    const std::size_t start = root_text_.back() == '/' ? root_text_.size() : root_text_.size() + 1;
    const std::string relative = text.substr(start);
    const std::size_t slash = relative.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : relative.substr(0, slash);

    auto file = std::make_unique<File>();
    file->target_ = target;
    file->final_name_ = slash == std::string::npos ? relative : relative.substr(slash + 1);
    File* raw = file.get();
    {
        // The lock covers the one-time opening of the root and the growth of `files_`; the file
        // itself is created outside it.
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!folders_) open_root();
        // Registered before its folder is opened, so `discard` knows the file whatever fails
        // below. `raw` stays valid when the vector grows, because that moves the owning pointers
        // and not the files.
        files_.push_back(std::move(file));
    }
    if (const int error = folders_->open(folder, raw->folder_, raw->staged_))
        fail_folder(std::filesystem::path(target).parent_path(), error);
    if (raw->staged_ != FolderHandles::NOT_STAGED) {
        // Inside a folder nobody else can see yet: the file takes its own name at once.
        raw->temporary_name_ = raw->final_name_;
        if (create_new_file(raw->folder_->get(), raw->final_name_, raw->fd_) != 0) fail_write(target);
    } else if (create_temporary_file(raw->folder_->get(), raw->temporary_name_, raw->fd_) != 0) {
        fail_write(target);
    }
    return *raw;
}

void RestoreWriter::File::write(ByteView bytes) {
    if (bytes.empty()) return;
    if (write_all(fd_.get(), bytes.data(), bytes.size()) != 0) fail_write(target_);
}

void RestoreWriter::File::finish() {
    if (fd_.close_checked() != 0) fail_write(target_);
    // Set only after a good close; `commit` refuses the whole restore while one file lacks it.
    finished_ = true;
}

// Works in three steps: checks that change nothing, then the new folders, then the single files.
// `files_` is read without the lock, so every `begin`, `write` and `finish` must be over before
// this is called.
void RestoreWriter::commit() {
    // Only the files that stood in a folder before are renamed one by one; those of a new folder
    // arrive with it.
    std::vector<File*> order;
    for (const auto& file : files_) {
        if (!file->finished_) fail_write(file->target_);
        if (file->staged_ == FolderHandles::NOT_STAGED) order.push_back(file.get());
    }
    std::sort(order.begin(), order.end(),
              [](const File* a, const File* b) { return path_order_less(a->target_, b->target_); });
    // A rename cannot replace a folder, and a new folder must not land on anything; find that
    // before the first name is in place.
    const std::string root_prefix = root_text_.back() == '/' ? root_text_ : root_text_ + "/";
    const std::size_t branches = folders_ ? folders_->staged_count() : 0;
    for (std::size_t i = 0; i < branches; ++i)
        if (folders_->staged_name_taken(i) != 0) fail_write(root_prefix + folders_->staged_name(i));
    for (const File* file : order) {
        // A missing entry or a plain file passes. So does a link to a folder, because the link
        // itself is examined and the rename replaces it.
        struct stat info {};
        if (::fstatat(file->folder_->get(), file->final_name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(info.st_mode))
            fail_write(file->target_);
    }
    if (branches > 0) {
        std::size_t failed = 0;
        if (folders_->place_staged(failed) != 0) fail_write(root_prefix + folders_->staged_name(failed));
    }
    // These files arrived with their folders; marking them keeps `discard` from unlinking them if
    // a rename below fails.
    for (const auto& file : files_)
        if (file->staged_ != FolderHandles::NOT_STAGED) file->renamed_ = true;
    // Each rename stands alone: if the third of five fails, the first two stay in place and
    // `discard` removes the other three temporary files.
    for (File* file : order) {
        const int folder = file->folder_->get();
        if (::renameat(folder, file->temporary_name_.c_str(), folder, file->final_name_.c_str()) != 0)
            fail_write(file->target_);
        file->renamed_ = true;
    }
    committed_ = true;
}

// The order matters: files go before the folders that hold them, and the folders below the root
// before the root itself, since a folder must be empty to be removed.
void RestoreWriter::discard() noexcept {
    for (const auto& file : files_) {
        file->fd_.reset();
        if (!file->renamed_ && file->folder_ && !file->temporary_name_.empty() &&
            !(folders_ && folders_->staged_placed(file->staged_)))
            ::unlinkat(file->folder_->get(), file->temporary_name_.c_str(), 0);
    }
    // A folder that is not empty again (a file renamed into it before a failure) stays.
    if (folders_) folders_->remove_created_folders();
    files_.clear();
    folders_.reset();
    // Deepest first, as the list runs from parent to child. `rmdir` takes only empty folders, so
    // one that has gained other content stays.
    for (auto it = created_roots_.rbegin(); it != created_roots_.rend(); ++it) ::rmdir(it->c_str());
}

ReplacingFile::ReplacingFile(const std::filesystem::path& path) : path_(path) {
    std::filesystem::path destination = path;
    std::error_code error;
    const auto status = std::filesystem::symlink_status(path, error);
    if (!error && std::filesystem::is_symlink(status)) destination = std::filesystem::weakly_canonical(path);
    // This status follows links. A missing path, a regular file or a folder goes on to the
    // temporary file; the folder is refused later, by `commit`.
    const auto destination_status = std::filesystem::status(destination, error);
    if (!error && std::filesystem::exists(destination_status) && !std::filesystem::is_regular_file(destination_status) &&
        !std::filesystem::is_directory(destination_status)) {
        // Without O_CREAT, so nothing is made if the entry has just gone. Opening a FIFO this way
        // waits until a reader has it open.
        const int fd = ::open(destination.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) fail_write(path_);
        fd_ = UniqueFd(fd);
        direct_ = true;
        return;
    }
    std::filesystem::path folder = destination.parent_path();
    if (folder.empty()) folder = ".";
    // Folders made here stay even when the file is dropped without a commit.
    std::filesystem::create_directories(folder);
    final_name_ = destination.filename().string();
    const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0 || final_name_.empty()) fail_write(path_);
    folder_ = UniqueFd(folder_fd);
    if (create_temporary_file(folder_.get(), temporary_name_, fd_) != 0) {
        temporary_name_.clear();
        fail_write(path_);
    }
}

ReplacingFile::~ReplacingFile() {
    if (committed_ || direct_) return;
    fd_.reset();
    if (!temporary_name_.empty()) ::unlinkat(folder_.get(), temporary_name_.c_str(), 0);
}

void ReplacingFile::write(ByteView bytes) {
    if (bytes.empty()) return;
    if (write_all(fd_.get(), bytes.data(), bytes.size()) != 0) fail_write(path_);
}

void ReplacingFile::commit() {
    // Closing comes before the rename, so a write error noticed late leaves the old file as it
    // was.
    if (fd_.close_checked() != 0) fail_write(path_);
    if (direct_) {
        committed_ = true;
        return;
    }
    struct stat info {};
    if (::fstatat(folder_.get(), final_name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode))
        fail_write(path_);
    // Both names are relative to the handle held since construction, so the file lands in that
    // folder even if the folder's path has changed since. The old file keeps its name until this
    // one call replaces it.
    if (::renameat(folder_.get(), temporary_name_.c_str(), folder_.get(), final_name_.c_str()) != 0)
        fail_write(path_);
    committed_ = true;
}

}  // namespace vurn
