// Read-only private mapping of a whole regular file.
#include "platform/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vurn {

int MappedFile::open(const std::filesystem::path& path, std::shared_ptr<const MappedFile>& out) {
    // Non-blocking open: a FIFO without a writer would otherwise wait forever before fstat refuses
    // it. The flag changes nothing for a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) {
        ::close(fd);
        return EINVAL;
    }
    std::shared_ptr<MappedFile> file(new MappedFile());
    file->size_ = static_cast<std::size_t>(info.st_size);
    if (file->size_ > 0) {
        void* data = ::mmap(nullptr, file->size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (data == MAP_FAILED) {
            const int error = errno;
            ::close(fd);
            return error;
        }
        file->data_ = static_cast<const std::uint8_t*>(data);
        static_cast<void>(::madvise(data, file->size_, MADV_SEQUENTIAL));
    }
    ::close(fd);
    out = std::move(file);
    return 0;
}

MappedFile::~MappedFile() {
    if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

void MappedFile::release(std::size_t offset, std::size_t length) const noexcept {
    if (!data_ || offset >= size_) return;
    if (length > size_ - offset) length = size_ - offset;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t first = (offset + page - 1) / page * page;
    const std::size_t last = (offset + length) / page * page;
    if (first >= last) return;
    static_cast<void>(::madvise(const_cast<std::uint8_t*>(data_) + first, last - first, MADV_DONTNEED));
}

}  // namespace vurn
