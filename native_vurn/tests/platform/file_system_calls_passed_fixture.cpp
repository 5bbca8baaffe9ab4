// Code that only spells paths, carries the library's file-system error and works on descriptors it
// is given; compiled only so that the compiled-symbol check can show it passes such code.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace vurn::fixture {

std::string passed_calls(const std::string& text, int fd) {
    const std::filesystem::path path(text);
    std::string spelt = (path.parent_path() / "x").lexically_normal().generic_string();
    spelt += path.filename().string() + path.extension().string();
    struct stat info {};
    char byte = 0;
    if (::fstat(fd, &info) != 0 || ::read(fd, &byte, 1) < 0)
        throw std::filesystem::filesystem_error("read", path, std::error_code(EIO, std::generic_category()));
    try {
        throw std::filesystem::filesystem_error("spelt", path, std::error_code());
    } catch (const std::filesystem::filesystem_error& error) {
        spelt += error.path1().string();
    }
    return spelt;
}

}  // namespace vurn::fixture
