// Read-only private mapping of a whole regular file, and the registry that lets a SIGBUS handler
// tell a fault in a mapping whose file shrank from any other bus error.
#include "platform/mapped_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <thread>

namespace vurn {
namespace {

// One live mapping as the handler sees it; immutable once published.
struct FaultRange {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    MappedFaultReport report;
};

// The handler may run on any thread at any moment, so it only loads atomics (lock-free, hence
// safe in a signal handler) and reads a range that cannot be freed under it: it counts itself
// into a slot before it looks, and a range is freed only once its slot's count is back to zero.
struct FaultSlot {
    std::atomic<const FaultRange*> range{nullptr};
    std::atomic<int> readers{0};
};

// A reader maps one archive, an edit two or three; a mapping that finds every slot taken is read
// without the handler's protection.
constexpr std::size_t FAULT_SLOT_COUNT = 64;

std::array<FaultSlot, FAULT_SLOT_COUNT> fault_slots;
std::atomic<MappedFaultReporter> fault_reporter{nullptr};

static_assert(std::atomic<const FaultRange*>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
                  std::atomic<MappedFaultReporter>::is_always_lock_free,
              "the fault handler may only use lock-free atomics");

void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

void on_bus_error(int signal_number, siginfo_t* info, void*) {
    // Only a fault the kernel raised names an address; a SIGBUS sent by a process does not.
    if (info && info->si_code > 0) {
        const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
        for (FaultSlot& slot : fault_slots) {
            slot.readers.fetch_add(1);
            const FaultRange* range = slot.range.load();
            if (range && address >= range->begin && address < range->end) {
                write_all(STDERR_FILENO, range->report.line.data(), range->report.line.size());
                ::_exit(range->report.exit_code);
            }
            slot.readers.fetch_sub(1);
        }
    }
    // Not ours: the default action, once this handler returns (the signal stays blocked until
    // then; a fault raised by an instruction would come back by itself).
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    ::sigaction(signal_number, &default_action, nullptr);
    ::raise(signal_number);
}

int register_range(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
    const MappedFaultReporter reporter = fault_reporter.load(std::memory_order_acquire);
    if (!reporter) return -1;
    auto range = std::make_unique<FaultRange>();
    range->begin = reinterpret_cast<std::uintptr_t>(data);
    range->end = range->begin + size;
    range->report = reporter(path);
    for (std::size_t i = 0; i < FAULT_SLOT_COUNT; ++i) {
        const FaultRange* expected = nullptr;
        if (fault_slots[i].range.compare_exchange_strong(expected, range.get(), std::memory_order_acq_rel)) {
            range.release();
            return static_cast<int>(i);
        }
    }
    return -1;
}

void unregister_range(int slot_index) {
    FaultSlot& slot = fault_slots[static_cast<std::size_t>(slot_index)];
    const FaultRange* range = slot.range.exchange(nullptr);
    // A handler that loaded the range before the exchange may still be reading it. Sequentially
    // consistent on both sides: a handler either counted itself in before this exchange (and is
    // waited for) or loads the null that replaced the range.
    while (slot.readers.load() != 0) std::this_thread::yield();
    delete range;
}

}  // namespace

std::string archive_changed_message(const std::filesystem::path& path) {
    return std::string(MSG_ARCHIVE_CHANGED_WHILE_READING) + path.string();
}

void install_mapped_fault_handler(MappedFaultReporter reporter) {
    fault_reporter.store(reporter, std::memory_order_release);
    struct sigaction action {};
    action.sa_sigaction = on_bus_error;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, nullptr);
}

int MappedFile::map(int fd, const std::filesystem::path& shown, std::shared_ptr<const MappedFile>& out) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) return EINVAL;
    std::shared_ptr<MappedFile> file(new MappedFile());
    file->size_ = static_cast<std::size_t>(info.st_size);
    if (file->size_ > 0) {
        // Not counted against the run's memory budget: the pages are the file's own, read-only,
        // and the kernel can drop them at any time and read them again; only an address-space
        // limit sees them, and a mapping it refuses (ENOMEM) is reported as memory by the reader.
        void* data = ::mmap(nullptr, file->size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (data == MAP_FAILED) return errno;
        file->data_ = static_cast<const std::uint8_t*>(data);
        static_cast<void>(::madvise(data, file->size_, MADV_SEQUENTIAL));
    }
    // A file cut or grown while it was being mapped would be read as a mix of two files; a cut
    // after this point faults inside the mapping, which the handler reports the same way.
    struct stat after {};
    const bool changed = ::fstat(fd, &after) != 0 || after.st_size != info.st_size;
    if (changed) return MAPPED_FILE_CHANGED;
    if (file->data_) file->fault_slot_ = register_range(shown, file->data_, file->size_);
    out = std::move(file);
    return 0;
}

MappedFile::~MappedFile() {
    if (fault_slot_ >= 0) unregister_range(fault_slot_);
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
