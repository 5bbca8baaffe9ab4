// Whole-file reads and writes through the POSIX calls, so a folder is refused before any size is
// trusted and every failed write or close is noticed; plus the small shared text helpers.
#include "format/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "format/error.hpp"
#include "platform/hardware.hpp"

namespace vurn {

namespace {

[[noreturn]] void fail_open(const std::filesystem::path& path) {
    fail(std::string(MSG_CANNOT_OPEN_FILE) + path.string());
}

[[noreturn]] void fail_write(const std::filesystem::path& path) {
    fail(std::string(MSG_CANNOT_WRITE_FILE) + path.string());
}

// Closes on every exit path of a read; the result of close does not matter for a read.
struct ReadFd {
    int fd;
    ~ReadFd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

Bytes read_file_bytes(const std::filesystem::path& path) {
    ReadFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) fail_open(path);
    struct stat info {};
    // A folder opens on Linux and reports a size of its own; only regular files have contents.
    if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) fail_open(path);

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
