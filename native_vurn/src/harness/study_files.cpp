// Study matrices written through a file descriptor, so every row reaches the file as it is added
// and every failed write is seen.
#include "harness/study_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "format/error.hpp"
#include "format/file_io.hpp"

namespace vurn {

StudyCsv::StudyCsv(std::filesystem::path path, std::string_view header) : path_(std::move(path)) {
    const std::filesystem::path parent = path_.parent_path();
    if (!parent.empty()) {
        std::error_code error;
        std::filesystem::create_directories(parent, error);
        if (error) fail(MSG_CANNOT_WRITE_FILE, path_.string());
    }
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ < 0) fail(MSG_CANNOT_WRITE_FILE, path_.string());
    write_line(header);
}

StudyCsv::~StudyCsv() {
    if (fd_ >= 0) ::close(fd_);
}

void StudyCsv::add_row(std::string_view row) { write_line(row); }

void StudyCsv::write_line(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t put = ::write(fd_, text.data() + written, text.size() - written);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) fail(MSG_CANNOT_WRITE_FILE, path_.string());
        written += static_cast<std::size_t>(put);
    }
}

std::string csv_row(std::initializer_list<std::string_view> fields) {
    std::string row;
    bool first = true;
    for (std::string_view field : fields) {
        if (!first) row.push_back(',');
        row += csv_escape(field);
        first = false;
    }
    return row;
}

}  // namespace vurn
