// Calls that reach the file system, spelt the ways a reader of source text misses them; compiled
// only so that the compiled-symbol check can show it sees every one (never linked, never run).
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vurn::fixture {

namespace files = std::filesystem;
using namespace std::filesystem;

#define GONE(name) ::unlink(name)

int refused_calls(const char* name, const char* other) {
    int (*remover)(const char*) = &::unlink;
    int result = remover(name) + GONE(other);
    result += ::openat(-100, name, O_RDONLY);
    result += std::rename(name, other);
    result += std::system(name);
    result += static_cast<int>(::syscall(SYS_unlinkat, -100, name, 0));
    if (DIR* folder = ::opendir(name)) result += ::closedir(folder);
    result += files::remove(path(name)) ? 1 : 0;
    permissions(name, perms::owner_all);
    for (const directory_entry& entry : directory_iterator(name)) result += entry.path().empty() ? 0 : 1;
    std::basic_ofstream<char> out;
    out.open(name);
    std::ifstream in(other);
    return result + (out.good() ? 1 : 0) + (in.good() ? 1 : 0);
}

}  // namespace vurn::fixture
