// A regular file mapped read-only into memory, so a large archive is read in place instead of
// being copied into a buffer; pages already used can be handed back to keep resident memory low.
// A mapped file that shrinks under its reader would end the process with SIGBUS; the program
// instead installs a handler that turns such a fault into its failure line and exit code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace vurn {

// Readers of a mapped file hand back the pages behind them once this many bytes have been read.
inline constexpr std::size_t MAPPED_RELEASE_WINDOW = std::size_t{32} << 20;

// Followed by the path as the reader was given it.
inline constexpr std::string_view MSG_ARCHIVE_CHANGED_WHILE_READING = "archive truncated or changed while reading: ";

// What MappedFile::map returns when the file's size changed while it was being mapped.
inline constexpr int MAPPED_FILE_CHANGED = -1;

std::string archive_changed_message(const std::filesystem::path& path);

class MappedFile {
public:
    // Maps the whole of a file already open for reading (left open for the caller to close; the
    // mapping outlives it), whose faults are reported under the name the user knows, `shown`. A
    // file is opened by the resolver first (platform/safe_reads), never here by a name. Returns 0,
    // an errno value, EINVAL for anything but a regular file, or MAPPED_FILE_CHANGED when the
    // file's size was not the same before and after the mapping.
    static int map(int fd, const std::filesystem::path& shown, std::shared_ptr<const MappedFile>& out);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    // Drops the resident pages wholly inside [offset, offset + length); later reads fault them in
    // again from the page cache. Only a hint; never fails.
    void release(std::size_t offset, std::size_t length) const noexcept;

private:
    MappedFile() = default;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    int fault_slot_ = -1;  // its entry in the registry of live mappings, -1 when it has none
};

// How the process ends when a mapping of `path` faults: the whole line for standard error (its
// line feed included) and the exit code.
struct MappedFaultReport {
    std::string line;
    int exit_code = 0;
};
using MappedFaultReporter = MappedFaultReport (*)(const std::filesystem::path& path);

// Installs, once per process and before any file is mapped, the SIGBUS handler: a fault at an
// address inside a live mapping writes that mapping's line (prepared by `reporter` when the file
// was mapped) to standard error and ends the process with its exit code, at once and without
// unwinding; any other SIGBUS keeps its default action. Mappings made before the call have no
// report.
void install_mapped_fault_handler(MappedFaultReporter reporter);

}  // namespace vurn
