// Only the platform layer reaches the file system, and this test keeps it so on what the compiler
// produced, where no spelling escapes: no alias, `using`, macro, function pointer or helper template
// hides a call from the symbols an object file must have from elsewhere. It lists the undefined
// symbols (nm -u, demangled) of every library the build defines above the platform, the
// program's own objects among them, and fails on any that acts on a path or a folder entry: the C
// library's calls by name (with their *at, 64-bit and fortified forms), temporary names, the named
// objects of the POSIX interfaces, sockets, running or loading other programs or looking a function
// up by name, raw system calls, every std::filesystem operation but the path class and its error
// type, and any file stream's open. A system call needs no symbol at all, so the same libraries'
// machine code holds no system call instruction and their sources no inline assembly. The build
// writes what to read (compiled_calls_inputs.txt) from its own list of targets, with two small
// objects of its own that show the check sees such calls and passes the rest.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "../build_paths.hpp"

namespace vurn {
namespace {

// C library calls that act on a path, a folder entry or a name the kernel resolves in a file system
// (a temporary name, a named POSIX object, a socket's address), or run, load or look up code by
// name. Each also counts in its 64-bit form (name + "64").
const std::set<std::string, std::less<>>& refused_c_calls() {
    static const std::set<std::string, std::less<>> calls = {
        // opening and making by name
        "open", "openat", "openat2", "creat", "fopen", "freopen", "opendir", "scandir", "scandirat", "nftw", "ftw",
        "fts_open", "glob", "wordexp", "setmntent", "name_to_handle_at", "open_by_handle_at", "posix_openpt",
        "getpt", "openpty", "forkpty",
        // temporary names and unnamed files
        "mkstemp", "mkostemp", "mkstemps", "mkostemps", "mkdtemp", "mktemp", "tmpfile", "tmpnam", "tmpnam_r",
        "tempnam", "memfd_create",
        // the named objects of the POSIX interfaces, which live in a file system of their own
        "shm_open", "shm_unlink", "mq_open", "mq_unlink", "sem_open", "sem_unlink",
        // sockets, whose addresses can be names in the file system
        "socket", "bind", "connect", "sendto", "sendmsg",
        // looking at an entry by name
        "stat", "lstat", "fstatat", "statx", "access", "faccessat", "euidaccess", "eaccess", "readlink",
        "readlinkat", "realpath", "canonicalize_file_name", "statfs", "statvfs", "pathconf", "getxattr",
        "lgetxattr", "listxattr", "llistxattr", "ftok", "getcwd", "getwd", "get_current_dir_name",
        // changing entries by name
        "mkdir", "mkdirat", "rmdir", "unlink", "unlinkat", "remove", "rename", "renameat", "renameat2", "link",
        "linkat", "symlink", "symlinkat", "chmod", "lchmod", "fchmodat", "chown", "lchown", "fchownat",
        "truncate", "utimensat", "utime", "utimes", "lutimes", "futimesat", "mknod", "mknodat", "mkfifo",
        "mkfifoat", "setxattr", "lsetxattr", "removexattr", "lremovexattr", "chdir", "fchdir", "chroot",
        "mount", "umount", "umount2", "inotify_add_watch", "fanotify_mark", "acct", "swapon", "swapoff",
        "quotactl",
        // other programs, functions looked up by name, and the kernel without a name
        "system", "popen", "execl", "execlp", "execle", "execv", "execvp", "execvpe", "execve", "execveat",
        "fexecve", "fork", "vfork", "clone", "clone3", "syscall", "dlopen", "dlmopen", "dlsym", "dlvsym",
        // the forms the C library's headers turn some of them into
        "__open_2", "__openat_2", "__xstat", "__lxstat", "__fxstatat", "__xmknod", "__xmknodat",
        "__realpath_chk", "__readlink_chk", "__readlinkat_chk", "__getcwd_chk", "__getwd_chk",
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
    // The technical specification's library (std::experimental::filesystem) is the same library.
    for (const std::string_view space : {"std::filesystem::", "std::experimental::filesystem::"}) {
        if (!starts_with(symbol, space)) continue;
        std::string_view rest = symbol.substr(space.size());
        for (const std::string_view inline_space : {"v1::", "__cxx11::"})
            if (starts_with(rest, inline_space)) rest.remove_prefix(inline_space.size());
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

std::string file_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// What a command prints (both streams), run by the shell; `failure` says so when it cannot run or
// fails. The commands are the build's own tools on the build's own files.
std::string command_output(const std::string& command, std::string& failure) {
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        failure = "cannot run " + command;
        return output;
    }
    std::array<char, 65536> buffer{};
    for (std::size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) output.append(buffer.data(), got);
    if (::pclose(pipe) != 0) failure = command + " failed: " + output;
    return output;
}

// Every refused undefined symbol of a static library or object file, as nm lists them.
std::vector<Offender> offenders_of(const std::string& nm, const std::string& file, std::string& failure) {
    std::vector<Offender> found;
    const std::string output = command_output(quoted(nm) + " -u -C " + quoted(file), failure);
    if (!failure.empty()) return found;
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

// An instruction as objdump prints it ("syscall", "int    $0x80") that enters the kernel.
bool enters_the_kernel(std::string_view instruction) {
    const std::size_t end = instruction.find_first_of(" \t");
    const std::string_view mnemonic = instruction.substr(0, end);
    if (mnemonic == "syscall" || mnemonic == "sysenter") return true;
    if (mnemonic != "int" || end == std::string_view::npos) return false;
    const std::string_view operand = instruction.substr(instruction.find_first_not_of(" \t", end));
    return starts_with(operand, "$0x80");
}

// Every instruction of a library's or object's machine code that enters the kernel, as
// "<member>: <line of objdump>".
std::vector<std::string> kernel_entries_of(const std::string& objdump, const std::string& file, std::string& failure) {
    std::vector<std::string> found;
    // The disassembly of a sanitizer build runs to hundreds of megabytes: grep keeps the lines
    // that name an object and a superset of those that enter the kernel, and the lines naming
    // objects show that objdump read the file.
    const std::string output = command_output(
        quoted(objdump) + " -d --no-show-raw-insn " + quoted(file) + " | grep -E 'file format|\t(syscall|sysenter|int )'",
        failure);
    if (!failure.empty()) return found;
    std::string member;
    std::istringstream lines(output);
    // binutils' objdump prints "<member>:     file format <format>" and "  <address>:\t<instruction>";
    // LLVM's (the one CMake finds beside clang) "<member>:\tfile format <format>" and
    // "  <address>:      \t<instruction>".
    for (std::string line; std::getline(lines, line);) {
        if (const std::size_t at = line.find("file format "); at != std::string::npos) {
            const std::size_t colon = line.rfind(':', at);
            if (colon != std::string::npos && line.find_first_not_of(" \t", colon + 1) == at) {
                member = line.substr(0, colon);
                continue;
            }
        }
        const std::size_t colon = line.find(':');
        const std::size_t address = line.find_first_not_of(' ');
        if (colon == std::string::npos || address == colon || line.find_first_not_of(" 0123456789abcdef") != colon)
            continue;
        const std::size_t instruction = line.find_first_not_of(" \t", colon + 1);
        if (instruction == std::string::npos || line.find('\t', colon) >= instruction) continue;
        if (enters_the_kernel(std::string_view(line).substr(instruction))) found.push_back(member + ": " + line);
    }
    if (member.empty()) failure = "objdump showed no object of " + file + ": " + output;
    return found;
}

bool starts_identifier(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_'; }
bool inside_identifier(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Whether C++ source text declares inline assembly: `asm`, `__asm` or `__asm__` as a word of the
// code, not of a comment, a string or a character literal.
bool holds_inline_assembly(std::string_view text) {
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const char c = text[i];
        const char next = i + 1 < n ? text[i + 1] : '\0';
        if (c == '/' && next == '/') {
            i = text.find('\n', i);
        } else if (c == '#' && text.substr(std::min(text.find_first_not_of(" \t", i + 1), n), 7) == "include") {
            // A header's name (<asm/unistd.h>) is no code.
            i = text.find('\n', i);
        } else if (c == '/' && next == '*') {
            i = text.find("*/", i + 2);
            if (i != std::string_view::npos) i += 2;
        } else if (c == '"' || c == '\'') {
            std::size_t j = i + 1;
            while (j < n && text[j] != c) j += text[j] == '\\' ? 2 : 1;
            i = j + 1;
        } else if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
            // A number, digit separators (1'000) and exponents included.
            std::size_t j = i + 1;
            while (j < n && (inside_identifier(text[j]) || text[j] == '.' || text[j] == '\'' ||
                             ((text[j] == '+' || text[j] == '-') && std::string_view("eEpP").find(text[j - 1]) !=
                                                                          std::string_view::npos)))
                ++j;
            i = j;
        } else if (starts_identifier(c)) {
            std::size_t j = i + 1;
            while (j < n && inside_identifier(text[j])) ++j;
            const std::string_view word = text.substr(i, j - i);
            if (word == "asm" || word == "__asm" || word == "__asm__") return true;
            i = j;
            if (j < n && text[j] == '"' && (word == "R" || word == "u8R" || word == "uR" || word == "UR" || word == "LR")) {
                const std::size_t open = text.find('(', j);
                if (open == std::string_view::npos) return false;
                const std::string close = ")" + std::string(text.substr(j + 1, open - j - 1)) + "\"";
                i = text.find(close, open);
                if (i != std::string_view::npos) i += close.size();
            }
        } else {
            ++i;
        }
    }
    return false;
}

bool is_assembly_source(const std::filesystem::path& file) {
    const std::string extension = file.extension().string();
    return extension == ".s" || extension == ".S" || extension == ".asm";
}

// What the build said to check: "nm <path>", "objdump <path>", and "<kind> <name> <path>" lines,
// kind being "checked" (a library or object above the platform), "source" (one of its source
// files), "refused" or "passed" (the fixtures).
struct Inputs {
    std::string nm;
    std::string objdump;
    std::multimap<std::string, std::pair<std::string, std::string>> files;  // kind -> (name, path)

    std::set<std::string> names(const std::string& kind) const {
        std::set<std::string> found;
        const auto [first, last] = files.equal_range(kind);
        for (auto it = first; it != last; ++it) found.insert(it->second.first);
        return found;
    }
};

Inputs read_inputs(const std::filesystem::path& file = VURN_COMPILED_CALLS_INPUTS) {
    Inputs inputs;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
        if (fields.size() == 2 && fields[0] == "nm") inputs.nm = fields[1];
        if (fields.size() == 2 && fields[0] == "objdump") inputs.objdump = fields[1];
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

std::string listing(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += "  " + line + "\n";
    return text;
}

TEST(CompiledFileSystemCalls, NoLibraryAboveThePlatformReachesTheFileSystem) {
    const Inputs inputs = read_inputs();
    ASSERT_FALSE(inputs.nm.empty()) << "no nm (binutils) was found when the build was configured";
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

// Regression: the libraries checked were a list written by hand, so a library added to the build
// and linked into the program was never read. The list is now the build's own: every library it
// defines but the platform and the tests' code that the program does not link, whatever the folder
// and whenever it is defined.
TEST(CompiledFileSystemCalls, EveryLibraryTheBuildDefinesAboveThePlatformIsChecked) {
    const std::set<std::string> checked = read_inputs().names("checked");
    for (const char* name : {"vurn_format", "vurn_planner", "vurn_commands", "vurn_corpora", "vurn_harness",
                             "vurn_studies", "vurn_program", "make_golden_fixture", "measure_golden_fixture"})
        EXPECT_TRUE(checked.contains(name)) << name << " is not checked";
    EXPECT_FALSE(checked.contains("vurn_platform"));
    // Only a tool may stand outside the rule, and it says why.
    const Inputs own = read_inputs();
    const auto [outside_first, outside_last] = own.files.equal_range("outside");
    for (auto it = outside_first; it != outside_last; ++it) {
        EXPECT_NE(it->second.first, "vurn-native");
        EXPECT_FALSE(it->second.second.empty()) << it->second.first << " stands outside the rule without a reason";
    }

    // A build laid out like this one's, given a library by vurn_library(), one in a folder below
    // by add_library(), one defined after the list was asked for, and tests' code one of them links,
    // only configured (the compiler known, not tried): each library listed is read as the first
    // test reads this build's, whose fixtures show the names it refuses.
    const std::filesystem::path project = std::filesystem::path(VURN_SOURCE_DIR) / "tests/platform/compiled_calls_project";
    const std::filesystem::path build =
        std::filesystem::temp_directory_path() / ("vurn_compiled_calls_" + std::to_string(::getpid()));
    std::filesystem::remove_all(build);
    struct Removal {
        std::filesystem::path folder;
        ~Removal() {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    } const removal{build};
    std::string failure;
    command_output(quoted(VURN_CMAKE_COMMAND) + " -S " + quoted(project.string()) + " -B " + quoted(build.string()) +
                       " -DCMAKE_CXX_COMPILER=" + quoted(VURN_CXX_COMPILER) + " -DCMAKE_CXX_COMPILER_FORCED=ON" +
                       " -DVURN_MODULE=" +
                       quoted(std::string(VURN_SOURCE_DIR) + "/cmake/compiled_calls.cmake"),
                   failure);
    ASSERT_EQ(failure, "");
    const Inputs inputs = read_inputs(build / "compiled_calls_inputs.txt");
    const std::set<std::string> expected = {"vurn_added",         "vurn_elsewhere",
                                            "vurn_late",          "vurn_test_linked",
                                            "vurn_test_aliased",  "vurn_test_build_interface",
                                            "vurn_tool"};
    EXPECT_EQ(inputs.names("checked"), expected);
    EXPECT_EQ(inputs.names("source"), expected);
    EXPECT_EQ(inputs.names("outside"), std::set<std::string>{"vurn_outside_tool"});

    // Regression: a link was read only as a plain name or $<LINK_ONLY:..>, and a program's own
    // objects not at all, so tests' code linked through an alias or $<BUILD_INTERFACE:..>, and an
    // INTERFACE library's sources compiled into a program, went unread. The program's objects,
    // the INTERFACE library's among them, are read, and its source is the program's.
    std::set<std::string> tool_objects;
    std::set<std::string> tool_sources;
    for (const auto& [kind, entry] : inputs.files) {
        if (entry.first != "vurn_tool") continue;
        const std::string file = std::filesystem::path(entry.second).filename().string();
        (kind == "checked" ? tool_objects : tool_sources).insert(file);
    }
    EXPECT_EQ(tool_objects, (std::set<std::string>{"tool.cpp.o", "test_interface.cpp.o"}));
    EXPECT_EQ(tool_sources, (std::set<std::string>{"tool.cpp", "test_interface.cpp"}));
}

// A system call needs no symbol: the same libraries' machine code holds no instruction that enters
// the kernel, and their sources (with the headers beside them) no inline assembly.
TEST(CompiledFileSystemCalls, NoLibraryAboveThePlatformEntersTheKernelItself) {
    const Inputs inputs = read_inputs();
    ASSERT_FALSE(inputs.objdump.empty()) << "no objdump (binutils) was found when the build was configured";
    std::vector<std::pair<std::string, std::future<std::vector<std::string>>>> reads;
    std::vector<std::string> failures;
    std::mutex failures_lock;
    const auto [first, last] = inputs.files.equal_range("checked");
    for (auto it = first; it != last; ++it) {
        const std::string path = it->second.second;
        reads.emplace_back(it->second.first + " (" + path + ")", std::async(std::launch::async, [&, path] {
            std::string failure;
            std::vector<std::string> found = kernel_entries_of(inputs.objdump, path, failure);
            if (!failure.empty()) {
                const std::lock_guard<std::mutex> hold(failures_lock);
                failures.push_back(failure);
            }
            return found;
        }));
    }
    for (auto& [name, read] : reads) {
        const std::vector<std::string> found = read.get();
        EXPECT_TRUE(found.empty()) << name << " enters the kernel itself; ask the platform layer instead:\n"
                                   << listing(found);
    }
    EXPECT_TRUE(failures.empty()) << listing(failures);

    std::set<std::filesystem::path> files;
    std::set<std::filesystem::path> folders;
    const auto [source_first, source_last] = inputs.files.equal_range("source");
    for (auto it = source_first; it != source_last; ++it) {
        const std::filesystem::path source = it->second.second;
        files.insert(source);
        folders.insert(source.parent_path());
    }
    EXPECT_GT(files.size(), 100u) << "the build named too few sources";
    for (const std::filesystem::path& folder : folders) {
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            const std::string extension = entry.path().extension().string();
            if (extension == ".hpp" || extension == ".h" || extension == ".inl") files.insert(entry.path());
        }
    }
    for (const std::filesystem::path& file : files) {
        EXPECT_FALSE(is_assembly_source(file)) << file << " is assembly";
        EXPECT_FALSE(holds_inline_assembly(file_text(file))) << file << " holds inline assembly";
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
        {"__open64_2", true},
        {"openat", true},
        {"__openat_2", true},
        {"__openat64_2", true},
        {"fopen64", true},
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
        {"dlsym", true},
        {"dlvsym", true},
        {"mktemp", true},
        {"tmpnam", true},
        {"tempnam", true},
        {"mkstemp64", true},
        {"memfd_create", true},
        {"shm_open", true},
        {"mq_open", true},
        {"sem_open", true},
        {"socket", true},
        {"bind", true},
        {"connect", true},
        {"name_to_handle_at", true},
        {"getcwd", true},
        {"__getcwd_chk", true},
        {"fopen@GLIBC_2.2.5", true},
        {"std::filesystem::status(std::filesystem::__cxx11::path const&)", true},
        {"std::filesystem::remove(std::filesystem::__cxx11::path const&)", true},
        {"std::filesystem::__cxx11::recursive_directory_iterator::operator++()", true},
        {"std::filesystem::permissions(std::filesystem::__cxx11::path const&, std::filesystem::perms, "
         "std::filesystem::perm_options)",
         true},
        {"std::experimental::filesystem::v1::remove(std::experimental::filesystem::v1::__cxx11::path const&)", true},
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
        {"std::experimental::filesystem::v1::__cxx11::path::_M_split_cmpts()", false},
        {"typeinfo for std::filesystem::__cxx11::filesystem_error", false},
        {"std::basic_ofstream<char, std::char_traits<char> >::basic_ofstream()", false},
        {"std::basic_ifstream<char, std::char_traits<char> >::basic_ifstream(std::basic_ifstream<char, "
         "std::char_traits<char> >&&)",
         false},
        {"vurn::read_archive(std::filesystem::__cxx11::path const&)", false},
        {"vurn::bind_options(vurn::CliOptions const&)", false},
        {"std::vector<std::filesystem::__cxx11::path, std::allocator<std::filesystem::__cxx11::path> >::~vector()",
         false},
    };
    for (const Case& c : cases) EXPECT_EQ(!refusal_of(c.symbol).empty(), c.refused) << c.symbol;
}

// The checks of instructions and of source text, on the spellings they must catch and the ones
// they must pass.
TEST(CompiledFileSystemCalls, TheChecksSeeSystemCallInstructionsAndInlineAssembly) {
    struct Instruction {
        const char* text;
        bool enters;
    };
    const Instruction instructions[] = {
        {"syscall ", true},       {"sysenter", true},        {"int    $0x80", true},
        {"int3", false},          {"int    $0x3", false},    {"call   1a <syscall>", false},
        {"jmp    0 <sysenter_like>", false},
    };
    for (const Instruction& c : instructions) EXPECT_EQ(enters_the_kernel(c.text), c.enters) << c.text;

    struct Source {
        const char* text;
        bool holds;
    };
    const Source sources[] = {
        {"long r; asm volatile(\"syscall\" : \"+a\"(r));", true},
        {"__asm__ __volatile__(\"int $0x80\");", true},
        {"void f() { __asm(\"nop\"); }", true},
        {"int x = 1'000; asm(\"\");", true},
        {"// no asm here\nint a;", false},
        {"#include <asm/unistd.h>\n#  include \"asm.hpp\"\nint a;", false},
        {"#define RAW asm\n", true},
        {"int a; #", false},
        {"/* asm(\"syscall\") */ int a;", false},
        {"const char* s = \"asm(\\\"x\\\")\";", false},
        {"const char* s = R\"x(asm(\"syscall\"))x\";", false},
        {"char c = '\\''; int wasm = 0, asm_count = 1'0;", false},
    };
    for (const Source& c : sources) EXPECT_EQ(holds_inline_assembly(c.text), c.holds) << c.text;
}

// On objects the build compiled from code that spells its calls in the ways a word list missed
// (an alias, `using namespace`, a function pointer, the stream classes, a function looked up by
// name, a raw system call), every call is seen; an object that only spells paths and carries
// their errors passes.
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
    for (const char* expected : {"unlink", "openat", "rename", "system", "syscall", "opendir", "dlsym", "dlvsym",
                                 "mktemp", "tmpnam", "tempnam", "shm_open", "mq_open", "sem_open", "bind",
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

    // The raw system call, in the machine code and in the source.
    EXPECT_EQ(kernel_entries_of(inputs.objdump, refused->second.second, failure).size(), 1u);
    EXPECT_EQ(kernel_entries_of(inputs.objdump, passed->second.second, failure).size(), 0u);
    EXPECT_EQ(failure, "");
    const std::filesystem::path fixtures = std::filesystem::path(VURN_SOURCE_DIR) / "tests/platform";
    EXPECT_TRUE(holds_inline_assembly(file_text(fixtures / "file_system_calls_refused_fixture.cpp")));
    EXPECT_FALSE(holds_inline_assembly(file_text(fixtures / "file_system_calls_passed_fixture.cpp")));
}

}  // namespace
}  // namespace vurn
