// Study matrices written through a file descriptor of the file put in place, so every row reaches
// the file as it is added and every failed write is seen.
#include "harness/study_files.hpp"

#include <unistd.h>

#include <cerrno>

#include "format/text_fields.hpp"
#include "platform/error.hpp"
#include "platform/file_io.hpp"
#include "platform/file_replace.hpp"

namespace vurn {

StudyCsv::StudyCsv(std::filesystem::path path, std::string_view header) : path_(std::move(path)) {
    std::string first(header);
    first.push_back('\n');
    PendingFile file(path_);
    const ByteView bytes(reinterpret_cast<const std::uint8_t*>(first.data()), first.size());
    file.write_whole(ByteSpans(&bytes, 1));
    // Rows go on through the very file put in place, never through its name; the second
    // descriptor shares the first's offset, just past the header.
    UniqueFd rows = file.duplicate_descriptor();
    file.put_in_place();
    fd_ = rows.release();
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
