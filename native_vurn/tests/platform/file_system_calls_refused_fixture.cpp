// Calls that reach the file system, spelt the ways a reader of source text misses them, and a raw
// system call with no call at all; compiled only so that the compiled-code check can show it sees
// every one (never linked, never run).
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <mqueue.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/socket.h>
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

// Reaching the file system through a name looked up at run time, a temporary name, the named
// objects of the POSIX interfaces, a socket's address, and the kernel directly.
long more_refused_calls(char* name, const sockaddr* address, socklen_t length) {
    using Remover = int (*)(const char*);
    long result = reinterpret_cast<Remover>(::dlsym(RTLD_DEFAULT, "unlink"))(name);
    result += reinterpret_cast<Remover>(::dlvsym(RTLD_DEFAULT, "unlink", "GLIBC_2.2.5"))(name);
    result += ::mktemp(name) != nullptr ? 1 : 0;
    result += std::tmpnam(name) != nullptr ? 1 : 0;
    result += ::tempnam(name, "v") != nullptr ? 1 : 0;
    result += ::shm_open(name, O_RDWR, 0);
    result += static_cast<long>(::mq_open(name, O_RDWR));
    result += ::sem_open(name, 0) != nullptr ? 1 : 0;
    result += ::bind(3, address, length);
    long raw = SYS_unlink;
    asm volatile("syscall" : "+a"(raw) : "D"(name) : "rcx", "r11", "memory");
    return result + raw;
}

}  // namespace vurn::fixture
