// Report texts put in place with one rename.
#include "harness/report_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iostream>
#include <string>

#include "format/error.hpp"
#include "format/file_io.hpp"
#include "harness/report_helpers.hpp"

namespace vurn {
namespace {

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

}  // namespace

void write_report_text(const std::filesystem::path& path, std::string_view text) {
    static std::atomic<unsigned> counter{0};
    std::filesystem::path temporary = path;
    temporary += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) fail(std::string(MSG_CANNOT_WRITE_FILE) + path.generic_string());
    bool ok = write_all(fd, text);
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(temporary.c_str());
        fail(std::string(MSG_CANNOT_WRITE_FILE) + path.generic_string());
    }
}

std::string raw_outputs_lines(std::initializer_list<std::filesystem::path> files) {
    std::string lines;
    for (const std::filesystem::path& file : files) lines += "- `" + file.generic_string() + "`\n";
    return lines;
}

void print_study_report(std::string_view ok_line, std::initializer_list<ReportedFile> files) {
    std::cout << study_report_lines(ok_line, files);
}

void write_report_bytes(const std::filesystem::path& path, ByteView bytes) {
    write_report_text(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace vurn
