// Whole-file reads and writes through the POSIX calls, so a folder is refused before any size is
// trusted and every failed write or close is noticed; the safe replace of a file and the edit
// lock; plus the small shared text helpers.
#include "format/file_io.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include "format/error.hpp"
#include "platform/folder_handles.hpp"
#include "platform/hardware.hpp"

namespace vurn {

void fail_write(const std::filesystem::path& path) { fail(std::string(MSG_CANNOT_WRITE_FILE) + path.string()); }

namespace {

[[noreturn]] void fail_open(const std::filesystem::path& path) {
    fail(std::string(MSG_CANNOT_OPEN_FILE) + path.string());
}

// Closes on every exit path; where the result of close matters the owner releases and closes.
struct ReadFd {
    int fd;
    ~ReadFd() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

// ---- replace

ReplaceTestSeam& replace_seam() {
    static ReplaceTestSeam seam;
    return seam;
}

void reach(ReplaceStep step) {
    if (replace_seam().at_step) replace_seam().at_step(step);
}

// 32 hex digits no other call in any process picks at the same time: a random salt per process
// and a counter per call.
std::string temporary_tag() {
    static std::atomic<std::uint64_t> counter{0};
    static const std::uint64_t process_salt = [] {
        std::random_device device;
        return (static_cast<std::uint64_t>(device()) << 32) ^ device() ^ static_cast<std::uint64_t>(::getpid());
    }();
    const std::uint64_t n = counter.fetch_add(1);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string tag;
    tag.reserve(REPLACE_TEMP_TAG_DIGITS);
    for (const std::uint64_t word : {process_salt, n}) {
        for (int shift = 60; shift >= 0; shift -= 4) tag.push_back(HEX[(word >> shift) & 0xF]);
    }
    return tag;
}

std::filesystem::path temporary_name(const std::filesystem::path& target) {
    std::filesystem::path name = target;
    name += std::string(REPLACE_TEMP_MARK) + temporary_tag();
    return name;
}

bool is_temporary_name_of(std::string_view name, std::string_view target_name) {
    if (!name.starts_with(target_name)) return false;
    name.remove_prefix(target_name.size());
    if (!name.starts_with(REPLACE_TEMP_MARK)) return false;
    name.remove_prefix(REPLACE_TEMP_MARK.size());
    if (name.size() != REPLACE_TEMP_TAG_DIGITS) return false;
    for (const char c : name) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::filesystem::path folder_of(const std::filesystem::path& target) {
    return target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
}

std::uint64_t total_size(ByteSpans pieces) {
    std::uint64_t total = 0;
    for (const ByteView piece : pieces) total += piece.size();
    return total;
}

// Writes bytes [begin, end) of the pieces taken as one run.
bool write_range(int fd, ByteSpans pieces, std::uint64_t begin, std::uint64_t end) {
    std::uint64_t offset = 0;
    for (const ByteView piece : pieces) {
        const std::uint64_t piece_end = offset + piece.size();
        if (piece_end > begin && offset < end) {
            const std::uint64_t from = begin > offset ? begin - offset : 0;
            const std::uint64_t to = (end < piece_end ? end : piece_end) - offset;
            if (write_all(fd, piece.data() + from, static_cast<std::size_t>(to - from)) != 0) return false;
        }
        offset = piece_end;
    }
    return true;
}

// Writes into an existing device, FIFO or socket as a plain open-and-write would. False when the
// path turned out to be a regular file after all (replaced since it was looked at).
bool write_through(const std::filesystem::path& target, ByteSpans pieces, const std::filesystem::path& shown) {
    ReadFd file{::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC)};
    if (file.fd < 0) fail_write(shown);
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) fail_write(shown);
    if (S_ISREG(info.st_mode)) return false;
    if (!write_range(file.fd, pieces, 0, total_size(pieces))) fail_write(shown);
    if (::close(file.release()) != 0) fail_write(shown);
    return true;
}

// Gives the unnamed file behind `fd` the name `destination`. Without CAP_DAC_READ_SEARCH only the
// /proc road works; with it, AT_EMPTY_PATH works without /proc.
int link_unnamed(int fd, const std::filesystem::path& destination) {
    const std::string proc_path = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, proc_path.c_str(), AT_FDCWD, destination.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno == EEXIST) return EEXIST;
    if (::linkat(fd, "", AT_FDCWD, destination.c_str(), AT_EMPTY_PATH) == 0) return 0;
    return errno;
}

// What one replace of a regular file (or of nothing) needs to know.
struct ReplacePlan {
    std::filesystem::path shown;   // the path as the caller gave it, for messages
    std::filesystem::path target;  // links followed
    std::filesystem::path folder;
    bool exists = false;
    struct stat old {};
};

enum class Outcome { done, unnamed_unusable };

// One attempt, on an unnamed file or a named one. The temporary file is locked from its creation
// on, so remove_stale_temporaries never takes it for a leftover while this process lives.
Outcome write_replacement(const ReplacePlan& plan, ByteSpans pieces, bool unnamed) {
    const mode_t create_mode = plan.exists ? 0600 : 0666;
    std::filesystem::path named;
    ReadFd file{-1};
    if (unnamed) {
        file.fd = ::open(plan.folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, create_mode);
        if (file.fd < 0) return Outcome::unnamed_unusable;
    } else {
        for (int attempt = 0; file.fd < 0; ++attempt) {
            named = temporary_name(plan.target);
            file.fd = ::open(named.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode);
            if (file.fd < 0 && (errno != EEXIST || attempt == 8)) fail_write(plan.shown);
        }
    }
    // Removes the named temporary file on every failure from here on.
    struct NameGuard {
        std::filesystem::path* name;
        ~NameGuard() {
            if (!name->empty()) ::unlink(name->c_str());
        }
    } guard{&named};
    static_cast<void>(::flock(file.fd, LOCK_EX | LOCK_NB));
    reach(ReplaceStep::temp_created);

    const std::uint64_t total = total_size(pieces);
    const std::uint64_t half = total / 2;
    if (!write_range(file.fd, pieces, 0, half)) fail_write(plan.shown);
    reach(ReplaceStep::half_written);
    if (!write_range(file.fd, pieces, half, total)) fail_write(plan.shown);
    if (plan.exists) {
        // The owner first: changing it may clear permission bits. Only a privileged process may
        // give a file away, so a refusal is no failure: the file stays the writer's own.
        static_cast<void>(::fchown(file.fd, plan.old.st_uid, plan.old.st_gid));
        if (::fchmod(file.fd, plan.old.st_mode & 0777) != 0) fail_write(plan.shown);
    }
    if (::fsync(file.fd) != 0) fail_write(plan.shown);
    reach(ReplaceStep::flushed);

    if (unnamed) {
        // A new target takes the file's first name at once; linkat never replaces, so an existing
        // target (or one made meanwhile) is replaced through a temporary name and a rename.
        const int linked = plan.exists ? EEXIST : link_unnamed(file.fd, plan.target);
        if (linked != 0) {
            if (linked != EEXIST) return Outcome::unnamed_unusable;
            for (int attempt = 0;; ++attempt) {
                named = temporary_name(plan.target);
                const int result = link_unnamed(file.fd, named);
                if (result == 0) break;
                named.clear();
                if (result != EEXIST) return Outcome::unnamed_unusable;
                if (attempt == 8) fail_write(plan.shown);
            }
        }
    }
    if (!named.empty()) {
        reach(ReplaceStep::named);
        if (::rename(named.c_str(), plan.target.c_str()) != 0) fail_write(plan.shown);
        named.clear();
    }
    reach(ReplaceStep::renamed);
    if (::close(file.release()) != 0) fail_write(plan.shown);
    sync_folder(plan.folder);
    return Outcome::done;
}

}  // namespace

std::filesystem::path final_link_target(const std::filesystem::path& path) {
    std::filesystem::path current = path;
    for (int hop = 0; hop <= MAX_LINK_HOPS; ++hop) {
        struct stat info {};
        if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
        std::error_code error;
        const std::filesystem::path destination = std::filesystem::read_symlink(current, error);
        if (error) fail_write(path);
        current = destination.is_absolute() ? destination : current.parent_path() / destination;
    }
    fail_write(path);
}

void replace_file_contents(const std::filesystem::path& path, ByteView bytes) {
    replace_file_contents(path, ByteSpans(&bytes, 1));
}

void replace_file_contents(const std::filesystem::path& path, ByteSpans pieces) {
    ReplacePlan plan;
    plan.shown = path;
    plan.target = final_link_target(path);
    plan.folder = folder_of(plan.target);
    try {
        std::filesystem::create_directories(plan.folder);
    } catch (const std::filesystem::filesystem_error& error) {
        fail(error.what());
    }
    for (;;) {
        plan.exists = ::stat(plan.target.c_str(), &plan.old) == 0;
        if (plan.exists && S_ISDIR(plan.old.st_mode)) fail_write(path);
        if (!plan.exists || S_ISREG(plan.old.st_mode)) break;
        if (write_through(plan.target, pieces, path)) return;
    }
    remove_stale_temporaries(plan.target);
    if (!replace_seam().named_temp_only && write_replacement(plan, pieces, true) == Outcome::done) return;
    static_cast<void>(write_replacement(plan, pieces, false));
}

void rename_into_place(const std::filesystem::path& replacement, const std::filesystem::path& target) {
    struct stat old {};
    if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        static_cast<void>(::chown(replacement.c_str(), old.st_uid, old.st_gid));
        std::error_code error;
        std::filesystem::permissions(replacement, static_cast<std::filesystem::perms>(old.st_mode & 0777),
                                     std::filesystem::perm_options::replace, error);
        if (error) fail(std::filesystem::filesystem_error("permissions", replacement, error).what());
    }
    std::error_code error;
    std::filesystem::rename(replacement, target, error);
    if (error) fail(std::filesystem::filesystem_error("rename", replacement, error).what());
    sync_folder(folder_of(target));
}

void remove_stale_temporaries(const std::filesystem::path& target) {
    const std::filesystem::path folder = folder_of(target);
    const std::string target_name = target.filename().string();
    std::vector<std::string> candidates;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().filename().string();
        if (is_temporary_name_of(name, target_name)) candidates.push_back(std::move(name));
    }
    if (candidates.empty()) return;
    ReadFd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0) return;
    for (const std::string& name : candidates) {
        ReadFd file{::openat(dir.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
        if (file.fd < 0) continue;
        struct stat held {};
        struct stat now {};
        // A writer that is alive holds the lock; one that was killed released it with its life.
        if (::fstat(file.fd, &held) != 0 || !S_ISREG(held.st_mode)) continue;
        if (::flock(file.fd, LOCK_EX | LOCK_NB) != 0) continue;
        if (::fstatat(dir.fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (now.st_dev == held.st_dev && now.st_ino == held.st_ino) ::unlinkat(dir.fd, name.c_str(), 0);
    }
}

void sync_folder(const std::filesystem::path& folder) {
    ReadFd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    // A folder that may be written but not read cannot be opened to be flushed; the rename in it
    // has been done all the same.
    if (dir.fd < 0) return;
    if (::fsync(dir.fd) != 0 && errno != EINVAL && errno != ENOTSUP && errno != EROFS) fail_write(folder);
}

void set_replace_test_seam(ReplaceTestSeam seam) { replace_seam() = std::move(seam); }

ExclusiveFileLock::ExclusiveFileLock(const std::filesystem::path& path) {
    for (;;) {
        // Non-blocking open: a FIFO at the path must not wait for a writer.
        ReadFd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
        if (file.fd < 0) fail_open(path);
        while (::flock(file.fd, LOCK_EX) != 0) {
            if (errno != EINTR) fail_open(path);
        }
        struct stat locked {};
        struct stat now {};
        if (::fstat(file.fd, &locked) != 0 || ::stat(path.c_str(), &now) != 0) fail_open(path);
        if (locked.st_dev == now.st_dev && locked.st_ino == now.st_ino) {
            fd_ = file.release();
            return;
        }
        // The holder replaced the file while this waited: the lock on the old one guards nothing.
    }
}

ExclusiveFileLock::~ExclusiveFileLock() {
    if (fd_ >= 0) ::close(fd_);
}

ExclusiveFileLock::ExclusiveFileLock(ExclusiveFileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Bytes read_file_bytes(const std::filesystem::path& path) { return read_file_bytes(path, nullptr); }

Bytes read_file_bytes(const std::filesystem::path& path, const std::function<void(std::uint64_t)>& before_read) {
    // Non-blocking open: a FIFO without a writer would otherwise wait forever before fstat refuses
    // it. The flag changes nothing for a regular file.
    ReadFd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0) fail_open(path);
    struct stat info {};
    // A folder opens on Linux and reports a size of its own; only regular files have contents.
    if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) fail_open(path);
    if (before_read) before_read(static_cast<std::uint64_t>(info.st_size));

    Bytes bytes;
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    advise_huge_pages(bytes.data(), bytes.capacity());
    bytes.resize(static_cast<std::size_t>(info.st_size));
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::read(file.fd, bytes.data() + filled, bytes.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            fail_open(path);
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    // A file that shrank since fstat yields what it holds now, never a zero-filled tail.
    bytes.resize(filled);
    return bytes;
}

Bytes read_input_bytes(const std::filesystem::path& path) {
    if (path.native() != "-") return read_file_bytes(path);
    // Linux streams carry no text mode, so standard input is already byte-exact.
    Bytes bytes;
    unsigned char buffer[1 << 16];
    for (;;) {
        const std::size_t got = std::fread(buffer, 1, sizeof buffer, stdin);
        bytes.insert(bytes.end(), buffer, buffer + got);
        if (got < sizeof buffer) break;
    }
    return bytes;
}

void write_binary_file(const std::filesystem::path& path, ByteView bytes) {
    const std::filesystem::path parent = path.parent_path();
    if (!parent.empty()) {
        try {
            std::filesystem::create_directories(parent);
        } catch (const std::filesystem::filesystem_error& error) {
            fail(error.what());
        }
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) fail_write(path);
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t put = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            ::close(fd);
            fail_write(path);
        }
        written += static_cast<std::size_t>(put);
    }
    // Delayed write errors (disk full on a network file system) surface only here.
    if (::close(fd) != 0) fail_write(path);
}

void write_file_from_string(const std::filesystem::path& path, std::string_view text) {
    write_binary_file(path, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void write_text_file(const std::filesystem::path& path, std::string_view text) {
    write_file_from_string(path, text);
}

bool file_contains_text(const std::filesystem::path& path, std::string_view needle) {
    bool present = false;
    try {
        present = std::filesystem::exists(path);
    } catch (const std::filesystem::filesystem_error& error) {
        fail(error.what());
    }
    if (!present) return false;
    const Bytes bytes = read_file_bytes(path);
    const std::string_view haystack(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return haystack.find(needle) != std::string_view::npos;
}

std::string parent_folder_of(std::string_view archive_path) {
    const std::size_t slash = archive_path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    return std::string(archive_path.substr(0, slash));
}

std::string csv_escape(std::string_view field) {
    if (field.find_first_of(",\"\n\r") == std::string_view::npos) return std::string(field);
    std::string out;
    out.reserve(field.size() + 2);
    out.push_back('"');
    for (char c : field) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string verify_mode_name(VerifyMode mode) {
    switch (mode) {
        case VerifyMode::ChecksumsOnly: return "checksums-only";
        case VerifyMode::FullNoWrite: return "full-no-write";
        case VerifyMode::Full: return "full";
        default: return "off";
    }
}

}  // namespace vurn
