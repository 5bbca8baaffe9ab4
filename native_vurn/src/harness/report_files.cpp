// Report files written without following links and without leaving partial files behind.
#include "harness/report_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "format/error.hpp"
#include "format/file_io.hpp"

namespace vurn {
namespace {

[[noreturn]] void fail_write(const std::filesystem::path& path) {
    fail(std::string(MSG_CANNOT_WRITE_FILE) + path.generic_string());
}

bool write_all(int fd, std::string_view text) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t put = ::write(fd, text.data() + written, text.size() - written);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        written += static_cast<std::size_t>(put);
    }
    return true;
}

// Opens the path for writing without following a link at its last component: a link is
// removed and a regular file created in its place; anything else that is not a regular file
// (a folder, a FIFO, a device) is refused. O_NONBLOCK keeps a FIFO from blocking the open.
int open_report_file(const std::filesystem::path& path, int extra_flags) {
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | extra_flags;
    int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0 && errno == ELOOP) {
        if (::unlink(path.c_str()) != 0) return -1;
        fd = ::open(path.c_str(), flags | O_EXCL, 0666);
    }
    if (fd < 0) return -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return -1;
    }
    // Only the open itself needs the flag; a regular file ignores it for writes.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace

ReportFile::ReportFile(std::filesystem::path path) : path_(std::move(path)) {
    fd_ = open_report_file(path_, O_TRUNC);
    if (fd_ < 0) fail_write(path_);
}

ReportFile::~ReportFile() {
    if (fd_ >= 0) ::close(fd_);
}

void ReportFile::write_line(std::string_view line) {
    pending_.append(line);
    pending_.push_back('\n');
}

void ReportFile::flush() {
    if (pending_.empty()) return;
    if (!write_all(fd_, pending_)) fail_write(path_);
    pending_.clear();
}

void write_report_text(const std::filesystem::path& path, std::string_view text) {
    static std::atomic<unsigned> counter{0};
    std::filesystem::path temporary = path;
    temporary += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    const int fd = open_report_file(temporary, O_EXCL);
    if (fd < 0) fail_write(path);
    bool ok = write_all(fd, text);
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(temporary.c_str());
        fail_write(path);
    }
}

}  // namespace vurn
