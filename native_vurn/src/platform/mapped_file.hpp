// A regular file mapped read-only into memory, so a large archive is read in place instead of
// being copied into a buffer; pages already used can be handed back to keep resident memory low.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace vurn {

// Readers of a mapped file hand back the pages behind them once this many bytes have been read.
inline constexpr std::size_t MAPPED_RELEASE_WINDOW = std::size_t{32} << 20;

class MappedFile {
public:
    // Maps the whole file. Returns 0, an errno value, or EINVAL for anything but a regular file.
    static int open(const std::filesystem::path& path, std::shared_ptr<const MappedFile>& out);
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
};

}  // namespace vurn
