// Only the platform layer reaches the file system, and this test keeps it so on what the compiler
// produced, where no spelling escapes: no alias, `using`, macro, function pointer or helper template
// hides a call from the symbols an object file must have from elsewhere. It lists the undefined
// symbols (nm -u, demangled) of every library above the platform and of the program's own
// objects, and fails on any that acts on a path or a folder entry: the C library's calls by name
// (with their *at, 64-bit and fortified forms), running or loading other programs, raw system
// calls, every std::filesystem operation but the path class and its error type, and any file
// stream's open. The build passes the files to read at configure time (compiled_calls_inputs.txt),
// with two small objects of its own that show the check sees such calls and passes the rest.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace vurn {
namespace {

// C library calls that act on a path or a folder entry, or run or load another program. Each
// also counts in its 64-bit form (name + "64").
const std::set<std::string, std::less<>>& refused_c_calls() {
    static const std::set<std::string, std::less<>> calls = {
        // opening and making by name
        "open", "openat", "creat", "fopen", "freopen", "opendir", "scandir", "scandirat", "nftw", "ftw", "glob",
        "mkstemp", "mkostemp", "mkstemps", "mkostemps", "mkdtemp", "tmpfile", "tmpnam", "tempnam",
        "name_to_handle_at", "open_by_handle_at",
        // looking at an entry by name
        "stat", "lstat", "fstatat", "statx", "access", "faccessat", "euidaccess", "eaccess", "readlink",
        "readlinkat", "realpath", "canonicalize_file_name", "statfs", "statvfs", "pathconf", "getxattr",
        "lgetxattr", "listxattr", "llistxattr",
        // changing entries by name
        "mkdir", "mkdirat", "rmdir", "unlink", "unlinkat", "remove", "rename", "renameat", "renameat2", "link",
        "linkat", "symlink", "symlinkat", "chmod", "lchmod", "fchmodat", "chown", "lchown", "fchownat",
        "truncate", "utimensat", "utime", "utimes", "lutimes", "futimesat", "mknod", "mknodat", "mkfifo",
        "mkfifoat", "setxattr", "lsetxattr", "removexattr", "lremovexattr", "chdir", "fchdir", "chroot",
        "mount", "umount", "umount2", "inotify_add_watch",
        // other programs, and the kernel without a name
        "system", "popen", "execl", "execlp", "execle", "execv", "execvp", "execvpe", "execve", "execveat",
        "fexecve", "fork", "vfork", "clone", "clone3", "syscall", "dlopen", "dlmopen",
        // the forms the C library's headers turn some of them into
        "__open_2", "__openat_2", "__xstat", "__lxstat", "__fxstatat", "__xmknod", "__xmknodat",
        "__realpath_chk", "__readlink_chk", "__readlinkat_chk",
    };
    return calls;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Why a demangled undefined symbol is refused, or "" when it is not.
std::string refusal_of(std::string_view symbol) {
    // A static archive keeps no symbol versions; a shared object would add "@GLIBC_...".
    symbol = symbol.substr(0, symbol.find('@'));
    const auto& c_calls = refused_c_calls();
    if (c_calls.contains(symbol)) return "a call by name";
    if (symbol.ends_with("64") && c_calls.contains(symbol.substr(0, symbol.size() - 2))) return "a call by name";
    if (symbol.ends_with("64_2") &&
        c_calls.contains(std::string(symbol.substr(0, symbol.size() - 4)).append("_2")))
        return "a call by name";
    if (starts_with(symbol, "posix_spawn")) return "a call by name";
    for (const std::string_view prefix : {"typeinfo for ", "typeinfo name for ", "vtable for ", "VTT for ",
                                          "construction vtable for ", "guard variable for ", "non-virtual thunk to "}) {
        if (starts_with(symbol, prefix)) symbol.remove_prefix(prefix.size());
    }
    if (starts_with(symbol, "std::filesystem::")) {
        std::string_view rest = symbol.substr(std::string_view("std::filesystem::").size());
        if (starts_with(rest, "__cxx11::")) rest.remove_prefix(std::string_view("__cxx11::").size());
        // The path class only spells names; its error type only carries a failure.
        if (starts_with(rest, "path::") || starts_with(rest, "filesystem_error")) return "";
        return "a std::filesystem operation";
    }
    if ((starts_with(symbol, "std::basic_filebuf<") || starts_with(symbol, "std::__basic_file<")) &&
        symbol.find(">::open(") != std::string_view::npos)
        return "a file stream's open";
    for (const std::string_view stream : {"basic_ifstream", "basic_ofstream", "basic_fstream"}) {
        const std::string prefix = "std::" + std::string(stream) + "<";
        if (!starts_with(symbol, prefix)) continue;
        if (symbol.find(">::open(") != std::string_view::npos) return "a file stream's open";
        // A constructor given a name opens it; an empty one or a move opens nothing.
        const std::string constructor = ">::" + std::string(stream) + "(";
        const std::size_t at = symbol.find(constructor);
        if (at == std::string_view::npos) continue;
        const std::string_view arguments = symbol.substr(at + constructor.size());
        if (!starts_with(arguments, ")") && arguments.find("&&") == std::string_view::npos)
            return "a file stream's open";
    }
    return "";
}

struct Offender {
    std::string member;  // the object file inside an archive, or the object itself
    std::string symbol;
    std::string reason;
};

// Every refused undefined symbol of a static library or object file, as nm lists them.
std::vector<Offender> offenders_of(const std::string& nm, const std::string& file, std::string& failure) {
    std::vector<Offender> found;
    const std::string command = "'" + nm + "' -u -C '" + file + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        failure = "cannot run " + command;
        return found;
    }
    std::string output;
    std::array<char, 4096> buffer{};
    for (std::size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) output.append(buffer.data(), got);
    if (::pclose(pipe) != 0) {
        failure = command + " failed: " + output;
        return found;
    }
    std::istringstream lines(output);
    std::string member = file.substr(file.rfind('/') + 1);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        if (line.back() == ':' && line.front() != ' ') {
            member = line.substr(0, line.size() - 1);
            continue;
        }
        const std::size_t mark = line.find_first_not_of(' ');
        if (mark == std::string::npos || line.compare(mark, 2, "U ") != 0) continue;
        const std::string symbol = line.substr(mark + 2);
        if (std::string reason = refusal_of(symbol); !reason.empty()) found.push_back({member, symbol, reason});
    }
    return found;
}

// What the build said to check: "nm <path>", and "<kind> <name> <path>" lines, kind being
// "checked" (a library or object above the platform), "refused" or "passed" (the fixtures).
struct Inputs {
    std::string nm;
    std::multimap<std::string, std::pair<std::string, std::string>> files;  // kind -> (name, path)
};

Inputs read_inputs() {
    Inputs inputs;
    std::ifstream in(VURN_COMPILED_CALLS_INPUTS);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
        if (fields.size() == 2 && fields[0] == "nm") inputs.nm = fields[1];
        if (fields.size() == 3 && !fields[2].empty()) inputs.files.emplace(fields[0], std::make_pair(fields[1], fields[2]));
    }
    return inputs;
}

std::string listing(const std::vector<Offender>& offenders) {
    std::string text;
    for (const Offender& offender : offenders)
        text += "  " + offender.member + ": " + offender.symbol + " (" + offender.reason + ")\n";
    return text;
}

TEST(CompiledFileSystemCalls, NoLibraryAboveThePlatformReachesTheFileSystem) {
    const Inputs inputs = read_inputs();
    ASSERT_FALSE(inputs.nm.empty()) << "no nm (binutils) was found when the build was configured";
    // Every library above the platform and the program's own objects.
    std::set<std::string> names;
    for (const auto& [kind, file] : inputs.files)
        if (kind == "checked") names.insert(file.first);
    for (const char* name : {"vurn_format", "vurn_planner", "vurn_commands", "vurn_corpora", "vurn_harness",
                             "vurn_studies", "vurn_program"})
        EXPECT_TRUE(names.contains(name)) << name << " is not checked";
    const auto [first, last] = inputs.files.equal_range("checked");
    for (auto it = first; it != last; ++it) {
        const auto& [name, path] = it->second;
        std::string failure;
        const std::vector<Offender> offenders = offenders_of(inputs.nm, path, failure);
        EXPECT_EQ(failure, "") << name;
        EXPECT_TRUE(offenders.empty()) << name << " (" << path << ") reaches the file system itself; "
                                       << "ask the platform layer instead:\n" << listing(offenders);
    }
}

// The check on names as nm prints them: what it must refuse, and what it must let pass.
TEST(CompiledFileSystemCalls, TheCheckRefusesCallsThatReachTheFileSystemAndPassesTheRest) {
    struct Case {
        const char* symbol;
        bool refused;
    };
    const Case cases[] = {
        {"open", true},
        {"open64", true},
        {"openat", true},
        {"__openat_2", true},
        {"__openat64_2", true},
        {"fstatat64", true},
        {"__xstat64", true},
        {"statx", true},
        {"unlink", true},
        {"renameat2", true},
        {"remove", true},
        {"opendir", true},
        {"execvp", true},
        {"posix_spawnp", true},
        {"system", true},
        {"syscall", true},
        {"dlopen", true},
        {"fopen@GLIBC_2.2.5", true},
        {"std::filesystem::status(std::filesystem::__cxx11::path const&)", true},
        {"std::filesystem::remove(std::filesystem::__cxx11::path const&)", true},
        {"std::filesystem::__cxx11::recursive_directory_iterator::operator++()", true},
        {"std::filesystem::permissions(std::filesystem::__cxx11::path const&, std::filesystem::perms, "
         "std::filesystem::perm_options)",
         true},
        {"std::basic_filebuf<char, std::char_traits<char> >::open(char const*, std::_Ios_Openmode)", true},
        {"std::basic_ofstream<char, std::char_traits<char> >::open(std::__cxx11::basic_string<char, "
         "std::char_traits<char>, std::allocator<char> > const&, std::_Ios_Openmode)",
         true},
        {"std::basic_ifstream<char, std::char_traits<char> >::basic_ifstream(char const*, std::_Ios_Openmode)", true},
        // what passes: calls on held descriptors, the path class, its error type, streams that
        // open nothing, and the program's own functions that merely take a path
        {"fstat", false},
        {"read", false},
        {"close", false},
        {"openat_own_helper", false},
        {"std::filesystem::__cxx11::path::_M_split_cmpts()", false},
        {"std::filesystem::__cxx11::path::lexically_normal() const", false},
        {"std::filesystem::__cxx11::filesystem_error::path1() const", false},
        {"typeinfo for std::filesystem::__cxx11::filesystem_error", false},
        {"std::basic_ofstream<char, std::char_traits<char> >::basic_ofstream()", false},
        {"std::basic_ifstream<char, std::char_traits<char> >::basic_ifstream(std::basic_ifstream<char, "
         "std::char_traits<char> >&&)",
         false},
        {"vurn::read_archive(std::filesystem::__cxx11::path const&)", false},
        {"std::vector<std::filesystem::__cxx11::path, std::allocator<std::filesystem::__cxx11::path> >::~vector()",
         false},
    };
    for (const Case& c : cases) EXPECT_EQ(!refusal_of(c.symbol).empty(), c.refused) << c.symbol;
}

// On objects the build compiled from code that spells its calls in the ways a word list missed
// (an alias, `using namespace`, a function pointer, the stream classes, a raw system call), every
// call is seen; an object that only spells paths and carries their errors passes.
TEST(CompiledFileSystemCalls, TheCheckSeesEveryCallTheCompilerKept) {
    const Inputs inputs = read_inputs();
    ASSERT_FALSE(inputs.nm.empty());
    const auto refused = inputs.files.find("refused");
    const auto passed = inputs.files.find("passed");
    ASSERT_NE(refused, inputs.files.end());
    ASSERT_NE(passed, inputs.files.end());
    std::string failure;
    std::set<std::string> seen;
    for (const Offender& offender : offenders_of(inputs.nm, refused->second.second, failure))
        seen.insert(offender.symbol.substr(0, offender.symbol.find('(')));
    EXPECT_EQ(failure, "");
    for (const char* expected : {"unlink", "openat", "rename", "system", "syscall", "opendir",
                                 "std::filesystem::remove", "std::filesystem::permissions",
                                 "std::filesystem::__cxx11::directory_iterator::directory_iterator"})
        EXPECT_TRUE(seen.contains(expected)) << expected << " not seen among:\n" << [&] {
            std::string all;
            for (const std::string& symbol : seen) all += "  " + symbol + "\n";
            return all;
        }();
    bool stream_open = false;
    for (const std::string& symbol : seen) stream_open = stream_open || symbol.find("fstream<") != std::string::npos;
    EXPECT_TRUE(stream_open) << "no file stream's open seen";
    const std::vector<Offender> clean = offenders_of(inputs.nm, passed->second.second, failure);
    EXPECT_EQ(failure, "");
    EXPECT_TRUE(clean.empty()) << listing(clean);
}

}  // namespace
}  // namespace vurn
