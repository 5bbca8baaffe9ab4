// Whole-file helpers: byte-exact reads and writes, refusals of folders and failed writes, the
// standard-input path, the safe replace of a file (links, devices, permission bits, kills at every
// step, stale temporary files), the edit lock, and the small text helpers shared by the reports.
#include "platform/file_io.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../test_support.hpp"
#include "commands/exit_codes.hpp"
#include "platform/error.hpp"
#include "platform/folder_handles.hpp"
#include "platform/hardware.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;

using testing::bytes_of;
using testing::failure_of;

class FileIoTest : public ::testing::Test {
protected:
    testing::ScratchDir scratch_;
    const fs::path dir_ = scratch_.path();
};

TEST_F(FileIoTest, WriteThenReadIsByteExact) {
    const Bytes content = bytes_of(std::string_view("a\r\nb\x1A\0\xFF\n", 8));
    write_binary_file(dir_ / "f.bin", content);
    EXPECT_EQ(read_file_bytes(dir_ / "f.bin"), content);
    EXPECT_EQ(fs::file_size(dir_ / "f.bin"), content.size());

    // Truncates a longer existing file; an empty write leaves an empty file.
    write_binary_file(dir_ / "f.bin", bytes_of("xy"));
    EXPECT_EQ(read_file_bytes(dir_ / "f.bin"), bytes_of("xy"));
    write_binary_file(dir_ / "f.bin", Bytes{});
    EXPECT_TRUE(read_file_bytes(dir_ / "f.bin").empty());
}

// Large reads take the huge-page road; an odd size makes a tail that ends inside a page.
TEST_F(FileIoTest, LargeReadIsByteExact) {
    Bytes content((5 << 20) + 4097);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
    write_binary_file(dir_ / "large.bin", content);
    EXPECT_EQ(read_file_bytes(dir_ / "large.bin"), content);
}

// The advice covers only whole huge pages inside the span and never changes a byte in or around it.
TEST(AdviseHugePages, KeepsContentsForEverySpan) {
    Bytes buffer(9 << 20);
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::uint8_t>(i ^ (i >> 9));
    const Bytes expected = buffer;
    const struct {
        std::size_t offset;
        std::size_t size;
    } spans[] = {{0, 0}, {1, 4095}, {3, (2 << 20) - 1}, {4097, 4 << 20}, {0, 9 << 20}, {12345, (9 << 20) - 12345}};
    for (const auto& span : spans) {
        advise_huge_pages(buffer.data() + span.offset, span.size);
        EXPECT_EQ(buffer, expected) << span.offset << "+" << span.size;
    }
    advise_huge_pages(nullptr, 0);
}

TEST_F(FileIoTest, TextWritersKeepLineEndsAndAgree) {
    write_text_file(dir_ / "t.txt", "one\ntwo\n");
    write_file_from_string(dir_ / "s.txt", "one\ntwo\n");
    EXPECT_EQ(read_file_bytes(dir_ / "t.txt"), bytes_of("one\ntwo\n"));
    EXPECT_EQ(read_file_bytes(dir_ / "s.txt"), read_file_bytes(dir_ / "t.txt"));
}

TEST_F(FileIoTest, WriteCreatesMissingParents) {
    const fs::path target = dir_ / "a" / "b" / "c" / "f.txt";
    write_text_file(target, "x");
    EXPECT_EQ(read_file_bytes(target), bytes_of("x"));
}

TEST_F(FileIoTest, WriteRefusals) {
    // Parent is a file: the folder cannot be created, nothing is written.
    write_text_file(dir_ / "plain", "x");
    const std::string parent_error = failure_of([&] { write_text_file(dir_ / "plain" / "f.txt", "y"); });
    EXPECT_NE(parent_error, testing::NO_FAILURE);
    EXPECT_EQ(read_file_bytes(dir_ / "plain"), bytes_of("x"));

    // The path is an existing folder.
    fs::create_directories(dir_ / "folder");
    EXPECT_EQ(failure_of([&] { write_text_file(dir_ / "folder", "y"); }),
              std::string(MSG_CANNOT_WRITE_FILE) + (dir_ / "folder").string());
}

// Regression: a write that fails after the file opened (here: no space left) must not pass silently.
TEST_F(FileIoTest, FailedWriteAfterOpenIsReported) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    EXPECT_EQ(failure_of([] { write_text_file("/dev/full", "payload bytes"); }),
              std::string(MSG_CANNOT_WRITE_FILE) + "/dev/full");
}

TEST_F(FileIoTest, ReadRefusals) {
    const fs::path missing = dir_ / "missing.bin";
    EXPECT_EQ(failure_of([&] { read_file_bytes(missing); }),
              std::string(MSG_CANNOT_OPEN_FILE) + missing.string());
    // Regression: a folder opens on Linux and reports a size; it must be refused, not allocated.
    EXPECT_EQ(failure_of([&] { read_file_bytes(dir_); }), std::string(MSG_CANNOT_OPEN_FILE) + dir_.string());
    EXPECT_EQ(failure_of([&] { read_input_bytes(dir_); }), std::string(MSG_CANNOT_OPEN_FILE) + dir_.string());
    write_text_file(dir_ / "empty", "");
    EXPECT_TRUE(read_file_bytes(dir_ / "empty").empty());
    // Regression: a FIFO without a writer made the read wait forever before it was refused.
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(failure_of([&] { read_file_bytes(dir_ / "fifo"); }), std::string(MSG_CANNOT_OPEN_FILE) + (dir_ / "fifo").string());
}

// Work folders and copies go through the resolver: a tree goes whole with a link in it removed,
// never followed; a copy replaces a link at its name by a new file; a removal that fails is the
// user's to fix (class 1); and in a shared folder another user's link on the way is refused (class
// 3) for a read, a removal and a copy alike, with what it leads to left as it was.
TEST_F(FileIoTest, WorkPathsAndCopiesAreJudgedByTheSharedFolderRules) {
    write_text_file(dir_ / "outside" / "keep.txt", "kept");
    write_text_file(dir_ / "work" / "a" / "b.txt", "b");
    fs::create_directory_symlink(dir_ / "outside", dir_ / "work" / "a" / "to_outside");
    remove_work_path(dir_ / "work");
    remove_work_path(dir_ / "work");
    EXPECT_FALSE(fs::exists(dir_ / "work"));
    EXPECT_EQ(testing::read_text(dir_ / "outside" / "keep.txt"), "kept");

    write_text_file(dir_ / "source.bin", "copied");
    fs::create_symlink(dir_ / "outside" / "keep.txt", dir_ / "copy.bin");
    copy_file_as_new(dir_ / "source.bin", dir_ / "copy.bin");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / "copy.bin")));
    EXPECT_EQ(testing::read_text(dir_ / "copy.bin"), "copied");
    EXPECT_EQ(testing::read_text(dir_ / "outside" / "keep.txt"), "kept");

    // The kernel's own entries cannot be removed: a failed step, named as the caller gave it.
    const UniqueFd held(::open((dir_ / "source.bin").c_str(), O_RDONLY | O_CLOEXEC));
    const fs::path kernel_link = "/proc/self/fd/" + std::to_string(held.get());
    const std::string failure = failure_of([&] { remove_work_path(kernel_link); });
    EXPECT_EQ(failure, std::string(MSG_CANNOT_WRITE_FILE) + kernel_link.string());
    EXPECT_EQ(exit_code_for_error(failure), 1);

    if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
    const fs::path shared = dir_ / "S";
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    fs::create_directory_symlink(dir_ / "outside", shared / "theirs");
    ASSERT_EQ(::lchown((shared / "theirs").c_str(), testing::SECOND_USER, static_cast<gid_t>(-1)), 0);
    const std::string refused = std::string(MSG_UNSAFE_LINK) + (shared / "theirs").string();
    EXPECT_EQ(failure_of([&] { read_file_bytes(shared / "theirs" / "keep.txt"); }), refused);
    EXPECT_EQ(failure_of([&] { remove_work_path(shared / "theirs" / "keep.txt"); }), refused);
    EXPECT_EQ(failure_of([&] { copy_file_as_new(dir_ / "source.bin", shared / "theirs" / "keep.txt"); }), refused);
    EXPECT_EQ(exit_code_for_error(refused), 3);
    EXPECT_EQ(testing::read_text(dir_ / "outside" / "keep.txt"), "kept");
}

TEST_F(FileIoTest, DashReadsAllOfStandardInput) {
    std::string content(200000, 'q');
    content += std::string("\r\n\x1A\0tail", 8);
    write_text_file(dir_ / "stdin.bin", content);
    ASSERT_NE(std::freopen((dir_ / "stdin.bin").c_str(), "rb", stdin), nullptr);
    EXPECT_EQ(read_input_bytes("-"), bytes_of(content));
    // Only the exact text "-" means standard input.
    write_text_file(dir_ / "named", "file");
    EXPECT_EQ(read_input_bytes(dir_ / "named"), bytes_of("file"));
    EXPECT_EQ(failure_of([] { read_input_bytes("./-"); }), std::string(MSG_CANNOT_OPEN_FILE) + "./-");
}

// Standard input from a pipe comes in pieces of any size and is held in blocks joined at the end:
// the bytes come back exact across block edges, and the caller hears the count after every read.
TEST_F(FileIoTest, DashReadsAPipeInBlocksAndReportsWhatItHolds) {
    Bytes content(3 * (std::size_t{1} << 20) + 12345);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 131 + i / 4099);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const int saved = ::dup(STDIN_FILENO);
    ::dup2(ends[0], STDIN_FILENO);
    ::close(ends[0]);
    std::thread writer([&] {
        // Uneven pieces, so reads end inside a block.
        std::size_t written = 0;
        for (std::size_t piece = 1; written < content.size(); piece = piece * 3 % 70001 + 1) {
            const std::size_t size = std::min(piece, content.size() - written);
            const ssize_t put = ::write(ends[1], content.data() + written, size);
            if (put <= 0) break;
            written += static_cast<std::size_t>(put);
        }
        ::close(ends[1]);
    });
    std::vector<std::uint64_t> counts;
    const Bytes read = read_input_bytes("-", [&](std::uint64_t held) { counts.push_back(held); });
    writer.join();
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    EXPECT_EQ(read, content);
    EXPECT_EQ(read.capacity(), content.size());
    ASSERT_FALSE(counts.empty());
    EXPECT_EQ(counts.back(), content.size());
    EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
}

TEST_F(FileIoTest, FileContainsText) {
    write_text_file(dir_ / "empty", "");
    write_binary_file(dir_ / "bin", bytes_of(std::string_view("ab\0cd\nef", 8)));
    struct Case {
        const char* name;
        std::string needle;
        bool expected;
    };
    const Case cases[] = {
        {"missing", "", false},
        {"missing", "ab", false},
        {"empty", "", true},
        {"empty", "a", false},
        {"bin", "", true},
        {"bin", std::string("b\0c", 3), true},
        {"bin", "cd\nef", true},
        {"bin", "efg", false},
        {"bin", std::string("ab\0cd\nef!", 9), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(file_contains_text(dir_ / c.name, c.needle), c.expected) << c.name << " / " << c.needle;
    }
    EXPECT_EQ(failure_of([&] { file_contains_text(dir_, "x"); }), std::string(MSG_CANNOT_OPEN_FILE) + dir_.string());
}

// ---- replacing a file safely

// The kind of node at a path, without following a link.
std::string node_kind(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return "absent";
    if (S_ISLNK(info.st_mode)) return "link";
    if (S_ISREG(info.st_mode)) return "file";
    if (S_ISDIR(info.st_mode)) return "folder";
    if (S_ISFIFO(info.st_mode)) return "fifo";
    if (S_ISCHR(info.st_mode)) return "char device";
    if (S_ISSOCK(info.st_mode)) return "socket";
    return "other";
}

unsigned permission_bits(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 0777;
}

// Every name below the folder that a replace uses for a temporary file.
std::vector<std::string> temporary_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.find(REPLACE_TEMP_MARK) != std::string::npos) names.push_back(name);
    }
    return names;
}

// Bound from inside its folder: a socket address holds at most 107 bytes of path.
void make_socket(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = path.filename().string();
    ASSERT_LT(name.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, name.c_str());
    const fs::path previous = fs::current_path();
    fs::current_path(path.parent_path());
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    fs::current_path(previous);
    ::close(fd);
    ASSERT_EQ(bound, 0);
}

class ReplaceFileTest : public FileIoTest {
protected:
    void TearDown() override { set_replace_test_seam({}); }
    const Bytes old_ = bytes_of("old archive bytes");
    const Bytes new_ = bytes_of("the new archive, longer than the old one");
};

// Regression (issue 11, item 1): the archive path was replaced, not written: a link at it became a
// regular file while its target kept the old archive, and a device node or FIFO at it became a
// regular file (as root, "--archive /dev/null" destroyed the system's node). A link is followed to
// its final target, which is replaced (the link stays); a device or FIFO is written through; a
// replaced file keeps its permission bits; no temporary file is left, on either road.
TEST_F(ReplaceFileTest, FollowsLinksWritesThroughDevicesAndKeepsPermissionBits) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& at)> make;   // the scene, in a fresh folder
        std::string write;                               // the path written, inside that folder
        std::string message;                             // "" when the write succeeds
        std::function<void(const fs::path& at)> check;  // what must hold afterwards
    };
    const auto file_holds = [&](const fs::path& file, const Bytes& bytes, unsigned mode) {
        EXPECT_EQ(node_kind(file), "file") << file;
        EXPECT_EQ(read_file_bytes(file), bytes) << file;
        if (mode != 0) {
            EXPECT_EQ(permission_bits(file), mode) << file;
        }
    };
    const auto old_file = [&](const fs::path& file, unsigned mode) {
        write_binary_file(file, old_);
        fs::permissions(file, static_cast<fs::perms>(mode));
    };
    std::vector<Case> cases = {
        {"a new file", [](const fs::path&) {}, "a.vurn", "", [&](const fs::path& at) { file_holds(at / "a.vurn", new_, 0); }},
        {"a regular file keeps its mode", [&](const fs::path& at) { old_file(at / "a.vurn", 0640); }, "a.vurn", "",
         [&](const fs::path& at) { file_holds(at / "a.vurn", new_, 0640); }},
        {"a read-only file", [&](const fs::path& at) { old_file(at / "a.vurn", 0444); }, "a.vurn", "",
         [&](const fs::path& at) { file_holds(at / "a.vurn", new_, 0444); }},
        {"an absolute link",
         [&](const fs::path& at) {
             fs::create_directories(at / "store");
             old_file(at / "store" / "real.vurn", 0600);
             fs::create_symlink(at / "store" / "real.vurn", at / "a.vurn");
         },
         "a.vurn", "",
         [&](const fs::path& at) {
             EXPECT_EQ(fs::read_symlink(at / "a.vurn"), at / "store" / "real.vurn");
             file_holds(at / "store" / "real.vurn", new_, 0600);
         }},
        {"a chain of relative links",
         [&](const fs::path& at) {
             fs::create_directories(at / "store");
             old_file(at / "store" / "real.vurn", 0640);
             fs::create_symlink("real.vurn", at / "store" / "hop.vurn");
             fs::create_symlink("store/hop.vurn", at / "a.vurn");
         },
         "a.vurn", "",
         [&](const fs::path& at) {
             EXPECT_EQ(node_kind(at / "a.vurn"), "link");
             EXPECT_EQ(node_kind(at / "store" / "hop.vurn"), "link");
             file_holds(at / "store" / "real.vurn", new_, 0640);
         }},
        {"a dangling link",
         [](const fs::path& at) {
             fs::create_directories(at / "store");
             fs::create_symlink("store/later.vurn", at / "a.vurn");
         },
         "a.vurn", "",
         [&](const fs::path& at) {
             EXPECT_EQ(node_kind(at / "a.vurn"), "link");
             file_holds(at / "store" / "later.vurn", new_, 0);
         }},
        {"a link loop",
         [](const fs::path& at) {
             fs::create_symlink("b.vurn", at / "a.vurn");
             fs::create_symlink("a.vurn", at / "b.vurn");
         },
         "a.vurn", std::string(MSG_CANNOT_WRITE_FILE), [](const fs::path& at) { EXPECT_EQ(node_kind(at / "a.vurn"), "link"); }},
        {"a folder", [](const fs::path& at) { fs::create_directories(at / "a.vurn"); }, "a.vurn",
         std::string(MSG_CANNOT_WRITE_FILE), [](const fs::path& at) { EXPECT_EQ(node_kind(at / "a.vurn"), "folder"); }},
        {"a socket", [](const fs::path& at) { make_socket(at / "a.vurn"); }, "a.vurn", std::string(MSG_CANNOT_WRITE_FILE),
         [](const fs::path& at) { EXPECT_EQ(node_kind(at / "a.vurn"), "socket"); }},
    };
    // Only root may make a device node; it is the system's null device, so nothing is harmed.
    if (::geteuid() == 0) {
        cases.push_back({"a device node",
                         [](const fs::path& at) { ASSERT_EQ(::mknod((at / "a.vurn").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0); },
                         "a.vurn", "", [](const fs::path& at) { EXPECT_EQ(node_kind(at / "a.vurn"), "char device"); }});
    }

    int round = 0;
    for (const bool named_only : {false, true}) {
        set_replace_test_seam({{}, named_only});
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (named_only ? ", named temporary file" : ", unnamed temporary file"));
            const fs::path at = dir_ / ("case" + std::to_string(round++));
            fs::create_directories(at);
            c.make(at);
            const std::string message = failure_of([&] { replace_file_contents(testing::user_path(at / c.write), new_); });
            if (c.message.empty()) {
                EXPECT_EQ(message, testing::NO_FAILURE);
            } else {
                EXPECT_EQ(message, c.message + (at / c.write).string());
            }
            c.check(at);
            EXPECT_EQ(temporary_names(at), std::vector<std::string>{});
        }
    }
}

// A FIFO at the path (the table's device case, with a reader at the other end): written through
// as a plain open-and-write would, and still a FIFO afterwards.
TEST_F(ReplaceFileTest, AFifoIsWrittenThroughToItsReader) {
    const fs::path fifo = dir_ / "a.vurn";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Bytes received;
    std::thread reader([&] {
        std::FILE* in = std::fopen(fifo.c_str(), "rb");
        if (in == nullptr) return;
        for (int c = std::fgetc(in); c != EOF; c = std::fgetc(in)) received.push_back(static_cast<std::uint8_t>(c));
        std::fclose(in);
    });
    replace_file_contents(testing::user_path(fifo), new_);
    reader.join();
    EXPECT_EQ(received, new_);
    EXPECT_EQ(node_kind(fifo), "fifo");
    EXPECT_EQ(temporary_names(dir_), std::vector<std::string>{});
}

// Regression (issue 11, items 5 and 7): a killed write left "<archive>.tmp-<32 hex>" beside the
// archive for ever. The writer is killed (SIGKILL) at every step, on both roads, replacing a file
// and making a new one: the path holds the whole old content or the whole new one, never a part;
// the unnamed road leaves nothing; the next replace of the same path removes what the named road
// left.
TEST_F(ReplaceFileTest, AKillAtAnyStepLeavesOldOrNewContentAndTheNextReplaceNoTemporaryFile) {
    struct Case {
        ReplaceStep step;
        bool new_content;  // after a kill at this step
    };
    const Case cases[] = {
        {ReplaceStep::temp_created, false}, {ReplaceStep::half_written, false}, {ReplaceStep::flushed, false},
        {ReplaceStep::named, false},        {ReplaceStep::renamed, true},
    };
    int round = 0;
    for (const bool named_only : {false, true}) {
        for (const bool existing : {true, false}) {
            for (const Case& c : cases) {
                // On the unnamed road a new file takes its name at once, never a temporary one.
                if (!named_only && !existing && c.step == ReplaceStep::named) continue;
                SCOPED_TRACE(std::to_string(static_cast<int>(c.step)) + (named_only ? " named" : " unnamed") +
                             (existing ? ", replacing" : ", new"));
                const fs::path at = dir_ / ("kill" + std::to_string(round++));
                fs::create_directories(at);
                const fs::path target = at / "a.vurn";
                if (existing) write_binary_file(target, old_);
                const testing::ChildEnd end = testing::run_in_child([&] {
                    set_replace_test_seam({[&](ReplaceStep at_step) {
                                               if (at_step == c.step) ::raise(SIGKILL);
                                           },
                                           named_only});
                    replace_file_contents(testing::user_path(target), new_);
                });
                ASSERT_EQ(end.signal, SIGKILL);
                if (c.new_content) {
                    EXPECT_EQ(read_file_bytes(target), new_);
                } else if (existing) {
                    EXPECT_EQ(read_file_bytes(target), old_);
                } else {
                    EXPECT_EQ(node_kind(target), "absent");
                }
                const bool named_left = named_only || (existing && c.step == ReplaceStep::named);
                EXPECT_EQ(temporary_names(at).size(), named_left && !c.new_content ? 1u : 0u);

                replace_file_contents(testing::user_path(target), new_);
                EXPECT_EQ(testing::folder_names(at), std::vector<std::string>{"a.vurn"});
                EXPECT_EQ(read_file_bytes(target), new_);
            }
        }
    }
}

// A temporary file whose writer is alive is never taken for a leftover; once the writer is gone
// it is. Names that only look alike are never touched.
TEST_F(ReplaceFileTest, OnlyTemporaryFilesOfDeadWritersAreRemoved) {
    const fs::path target = dir_ / "a.vurn";
    write_binary_file(target, old_);
    const std::vector<std::string> lookalikes = {
        "a.vurn.tmp-0123",                                   // too short
        "a.vurn.tmp-0123456789ABCDEF0123456789abcdef",       // upper-case digits
        "b.vurn.tmp-0123456789abcdef0123456789abcdef",       // another target's
        "a.vurn.update.tmp",                                 // the update engine's, not a replace's
        "a.vurn.tmp-0123456789abcdef0123456789abcdef",       // a user's own file of the very name: no mark
    };
    for (const std::string& name : lookalikes) write_text_file(dir_ / name, "keep");
    const fs::path paused = dir_ / "writer_paused";
    const pid_t writer = testing::start_child([&] {
        set_replace_test_seam({[&](ReplaceStep at) {
                                   if (at != ReplaceStep::half_written) return;
                                   write_text_file(paused, "");
                                   for (;;) ::pause();
                               },
                               true});
        replace_file_contents(testing::user_path(target), new_);
    });
    struct KillAtEnd {
        pid_t child;
        ~KillAtEnd() {
            if (child > 0) ::kill(child, SIGKILL);
        }
    } kill_at_end{writer};
    for (int i = 0; i < 6000 && !fs::exists(paused); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(paused));
    fs::remove(paused);
    std::vector<std::string> expected;
    for (const std::string& name : lookalikes)
        if (name.find(REPLACE_TEMP_MARK) != std::string::npos) expected.push_back(name);
    std::sort(expected.begin(), expected.end());
    const auto sorted_temporary_names = [&] {
        std::vector<std::string> names = temporary_names(dir_);
        std::sort(names.begin(), names.end());
        return names;
    };
    ASSERT_EQ(sorted_temporary_names().size(), expected.size() + 1);

    remove_stale_temporaries(target);
    EXPECT_EQ(sorted_temporary_names().size(), expected.size() + 1) << "a live writer's file was removed";
    ::kill(writer, SIGKILL);
    EXPECT_EQ(testing::wait_child(writer).signal, SIGKILL);
    kill_at_end.child = 0;
    remove_stale_temporaries(target);
    EXPECT_EQ(sorted_temporary_names(), expected);
    EXPECT_TRUE(fs::exists(dir_ / "a.vurn.update.tmp"));
    EXPECT_EQ(read_file_bytes(target), old_);
}

// Regression: a writer killed once its temporary file had the permission bits it takes into place
// (just before the rename) left that file for good: its only mark, the mode, was already gone. Its
// name is now bound to the file itself, so the next replace removes such a leftover, while a copy of
// it put at that very name (another file) stays, on both roads and for archives and side files.
TEST_F(ReplaceFileTest, ALeftoverWithItsFinalModeGoesAndACopyOfItStays) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&, const Bytes&)> write;
        bool keeps_mode;  // whether the new file takes the old one's permission bits
    };
    const std::vector<Case> cases = {
        {"archive", [](const fs::path& at, const Bytes& bytes) { replace_file_contents(testing::user_path(at), bytes); }, true},
        {"side file", [](const fs::path& at, const Bytes& bytes) { put_file_in_place(at, bytes); }, false},
    };
    int round = 0;
    for (const bool named_only : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (named_only ? ", named" : ", unnamed"));
            const fs::path at = dir_ / ("bound" + std::to_string(round++));
            fs::create_directories(at);
            const fs::path target = at / "a.vurn";
            write_binary_file(target, old_);
            fs::permissions(target, fs::perms(0640));
            // The one temporary name the killed writer left (beside any there before).
            const auto kill_before_rename = [&] {
                const std::vector<std::string> before = temporary_names(at);
                const testing::ChildEnd end = testing::run_in_child([&] {
                    set_replace_test_seam({[](ReplaceStep step) {
                                               if (step == ReplaceStep::ready) ::raise(SIGKILL);
                                           },
                                           named_only});
                    c.write(target, new_);
                });
                EXPECT_EQ(end.signal, SIGKILL);
                std::vector<std::string> left = temporary_names(at);
                std::erase_if(left, [&](const std::string& name) { return std::ranges::count(before, name) > 0; });
                EXPECT_EQ(left.size(), 1u);
                return left.empty() ? at / "none" : at / left[0];
            };
            const fs::path leftover = kill_before_rename();
            EXPECT_NE(permission_bits(leftover), TEMPORARY_MARK_MODE & 0777);
            EXPECT_EQ(read_file_bytes(leftover), new_);
            // A copy, made beside it and renamed over its name: the same name, another file.
            write_binary_file(at / "copy", new_);
            fs::permissions(at / "copy", fs::status(leftover).permissions());
            fs::rename(at / "copy", leftover);

            const fs::path second = kill_before_rename();
            set_replace_test_seam({});
            c.write(target, new_);
            EXPECT_FALSE(fs::exists(second));
            EXPECT_EQ(read_file_bytes(leftover), new_) << "a copy of a leftover was removed";
            EXPECT_EQ(read_file_bytes(target), new_);
            if (c.keeps_mode) {
                EXPECT_EQ(permission_bits(target), 0640u);
            }
        }
    }
}

// Regression: side files followed a link at their names (the plan report overwrote the link's
// target). put_file_in_place replaces whatever node is at the name, a link or FIFO included, never
// writing through it; a folder is refused; a new file takes the mode the process's mask gives; no
// temporary file is left, on either road.
TEST_F(ReplaceFileTest, PutInPlaceReplacesWhateverIsAtTheNameAndNeverFollowsIt) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& at)> make;  // the scene at "side.json" in a fresh folder
        bool refused;
    };
    const std::vector<Case> cases = {
        {"nothing", [](const fs::path&) {}, false},
        {"a file", [&](const fs::path& at) { write_binary_file(at / "side.json", old_); }, false},
        {"a link to a victim", [](const fs::path& at) { fs::create_symlink(at / "victim", at / "side.json"); }, false},
        {"a dangling link", [](const fs::path& at) { fs::create_symlink(at / "later", at / "side.json"); }, false},
        {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo((at / "side.json").c_str(), 0600), 0); }, false},
        {"a folder", [](const fs::path& at) { fs::create_directories(at / "side.json" / "inner"); }, true},
    };
    const mode_t mask = ::umask(022);
    ::umask(mask);
    int round = 0;
    for (const bool named_only : {false, true}) {
        set_replace_test_seam({{}, named_only});
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (named_only ? ", named temporary file" : ", unnamed temporary file"));
            const fs::path at = dir_ / ("put" + std::to_string(round++));
            fs::create_directories(at);
            write_binary_file(at / "victim", old_);
            c.make(at);
            const std::string message = failure_of([&] { put_file_in_place(at / "side.json", new_); });
            EXPECT_EQ(read_file_bytes(at / "victim"), old_);
            EXPECT_FALSE(fs::exists(at / "later"));
            if (c.refused) {
                EXPECT_EQ(message, std::string(MSG_CANNOT_WRITE_FILE) + (at / "side.json").string());
                EXPECT_EQ(node_kind(at / "side.json"), "folder");
            } else {
                EXPECT_EQ(message, testing::NO_FAILURE);
                EXPECT_EQ(node_kind(at / "side.json"), "file");
                EXPECT_EQ(read_file_bytes(at / "side.json"), new_);
                EXPECT_EQ(permission_bits(at / "side.json"), 0666u & ~mask);
            }
            EXPECT_EQ(temporary_names(at), std::vector<std::string>{});
        }
    }
    // Missing parent folders are made.
    put_text_in_place(dir_ / "deep" / "er" / "report.md", "text\n");
    EXPECT_EQ(testing::read_text(dir_ / "deep" / "er" / "report.md"), "text\n");
}

// Regression: a side file put in place before its pack's archive stayed when the archive's own
// placing failed, describing an archive never placed, and what it had replaced was gone. Until the
// commit, what stood at the name waits beside it: without the commit the new file is taken back and
// the old entry (a file, a link, a FIFO, or nothing) is as it was; with it the old entry goes; a
// writer killed in between leaves the new file, and the next write of the name removes the entry
// kept for it. On every road: unnamed or named temporary files, names exchanged or linked aside.
TEST_F(ReplaceFileTest, ASideFilePlacedUntilACommitIsTakenBackWithoutItAndSettledByIt) {
    struct Scene {
        const char* name;
        std::function<void(const fs::path& side)> make;
        std::function<void(const fs::path& side)> holds;  // what the name holds when nothing changed
    };
    const std::vector<Scene> scenes = {
        {"nothing", [](const fs::path&) {}, [](const fs::path& side) { EXPECT_EQ(node_kind(side), "absent"); }},
        {"a file",
         [&](const fs::path& side) {
             write_binary_file(side, old_);
             fs::permissions(side, fs::perms(0640));
         },
         [&](const fs::path& side) {
             EXPECT_EQ(read_file_bytes(side), old_);
             EXPECT_EQ(permission_bits(side), 0640u);
         }},
        {"a link", [](const fs::path& side) { fs::create_symlink("victim", side); },
         [](const fs::path& side) { EXPECT_EQ(fs::read_symlink(side), fs::path("victim")); }},
        {"a FIFO", [](const fs::path& side) { ASSERT_EQ(::mkfifo(side.c_str(), 0600), 0); },
         [](const fs::path& side) { EXPECT_EQ(node_kind(side), "fifo"); }},
    };
    struct Road {
        const char* name;
        bool named_only;
        bool no_exchange;
    };
    const Road roads[] = {{"unnamed, exchanged", false, false},
                          {"named, exchanged", true, false},
                          {"unnamed, linked aside", false, true}};
    const ByteView new_bytes(new_);
    int round = 0;
    for (const Road& road : roads) {
        for (const Scene& scene : scenes) {
            SCOPED_TRACE(std::string(scene.name) + ", " + road.name);
            set_replace_test_seam({{}, road.named_only, 0, road.no_exchange});
            const fs::path at = dir_ / ("until" + std::to_string(round++));
            fs::create_directories(at);
            write_binary_file(at / "victim", old_);
            const fs::path side = at / "side.json";
            scene.make(side);
            const std::vector<std::string> names = testing::folder_names(at);

            {
                PendingFile file(side);
                file.write_whole(ByteSpans(&new_bytes, 1));
                file.put_in_place_until_commit();
                EXPECT_EQ(read_file_bytes(side), new_);
            }
            scene.holds(side);
            EXPECT_EQ(testing::folder_names(at), names);
            EXPECT_EQ(read_file_bytes(at / "victim"), old_);

            {
                PendingFile file(side);
                PendingFile archive(testing::user_path(at / "a.vurn"), PendingFile::WriteThrough::allowed);
                file.write_whole(ByteSpans(&new_bytes, 1));
                archive.write_whole(ByteSpans(&new_bytes, 1));
                file.put_in_place_until_commit();
                PendingFile* const reports[] = {&file};
                archive.commit_in_place(reports);
            }
            EXPECT_EQ(read_file_bytes(side), new_);
            EXPECT_EQ(read_file_bytes(at / "a.vurn"), new_);
            EXPECT_EQ(temporary_names(at), std::vector<std::string>{});
            EXPECT_EQ(read_file_bytes(at / "victim"), old_);

            fs::remove(side);
            fs::remove(at / "a.vurn");
            scene.make(side);
            const testing::ChildEnd end = testing::run_in_child([&] {
                PendingFile file(side);
                file.write_whole(ByteSpans(&new_bytes, 1));
                file.put_in_place_until_commit();
                ::raise(SIGKILL);
            });
            EXPECT_EQ(end.signal, SIGKILL);
            EXPECT_EQ(read_file_bytes(side), new_);
            const bool kept = std::string_view(scene.name) != "nothing";
            EXPECT_EQ(temporary_names(at).size(), kept ? 1u : 0u);
            put_file_in_place(side, new_);
            EXPECT_EQ(temporary_names(at), std::vector<std::string>{});
            EXPECT_EQ(read_file_bytes(at / "victim"), old_);
        }
    }
}

// Regression: the temporary name of a replace was the target's name and 37 more bytes, so a target
// named with more than 218 bytes could not be written again ("cannot write file"). Temporary
// names keep what fits of the target's name (never half a UTF-8 sequence), and a killed
// writer's leftover of a long name is still recognised by the next replace.
TEST_F(ReplaceFileTest, TemporaryNamesFitWhateverTheTargetNameIsLong) {
    const std::string two_byte = "\xc3\xa9";  // one character in UTF-8
    const std::vector<std::string> names = {std::string(218, 'a'), std::string(245, 'b'), std::string(255, 'c'),
                                            std::string(1, 'd') + [&] {
                                                std::string text;
                                                for (int i = 0; i < 127; ++i) text += two_byte;
                                                return text;
                                            }()};
    int round = 0;
    for (const bool named_only : {false, true}) {
        for (const std::string& name : names) {
            SCOPED_TRACE(std::to_string(name.size()) + (named_only ? " bytes, named" : " bytes, unnamed"));
            const fs::path at = dir_ / ("long" + std::to_string(round++));
            fs::create_directories(at);
            const fs::path target = at / name;
            set_replace_test_seam({{}, named_only});
            replace_file_contents(testing::user_path(target), old_);
            replace_file_contents(testing::user_path(target), new_);
            put_file_in_place(target, new_);
            EXPECT_EQ(read_file_bytes(target), new_);

            // A leftover of a writer killed after its file was named.
            const testing::ChildEnd end = testing::run_in_child([&] {
                set_replace_test_seam({[](ReplaceStep step) {
                                           if (step == ReplaceStep::named) ::raise(SIGKILL);
                                       },
                                       named_only});
                replace_file_contents(testing::user_path(target), old_);
            });
            ASSERT_EQ(end.signal, SIGKILL);
            const std::vector<std::string> left = temporary_names(at);
            ASSERT_EQ(left.size(), 1u);
            const std::string& made_name = left[0];
            EXPECT_LE(made_name.size(), MAX_NAME_BYTES);
            const std::size_t mark = made_name.size() - REPLACE_TEMP_TAG_DIGITS - REPLACE_TEMP_MARK.size();
            EXPECT_TRUE(name.starts_with(made_name.substr(0, mark))) << made_name;
            EXPECT_NE(static_cast<unsigned char>(made_name[mark - 1]), 0xc3u) << "cut inside a character";
            replace_file_contents(testing::user_path(target), new_);
            EXPECT_EQ(testing::folder_names(at), std::vector<std::string>{name});
        }
    }
}

// A second locker waits for the first; when the file was replaced meanwhile, the lock it gets is
// the new file's, which a holder of the new file's lock keeps it from.
TEST_F(FileIoTest, ExclusiveFileLockWaitsAndMovesOnToAReplacedFile) {
    const fs::path file = dir_ / "a.vurn";
    write_text_file(file, "one");
    std::atomic<bool> second_holds{false};
    std::optional<ExclusiveFileLock> first(std::in_place, testing::user_path(file));
    std::thread second([&] {
        const ExclusiveFileLock lock(testing::user_path(file));
        second_holds = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(second_holds);
    // The holder replaces the file and locks the new one before letting the old one go.
    write_text_file(dir_ / "next", "two");
    std::optional<ExclusiveFileLock> next(std::in_place, testing::user_path(dir_ / "next"));
    fs::rename(dir_ / "next", file);
    first.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(second_holds) << "the lock of the replaced file was taken for the new one's";
    next.reset();
    second.join();
    EXPECT_TRUE(second_holds);
    EXPECT_EQ(failure_of([&] { ExclusiveFileLock missing(testing::user_path(dir_ / "missing")); }),
              std::string(MSG_CANNOT_OPEN_FILE) + (dir_ / "missing").string());
}

// Regression: any user who could read an archive could block its edits and packs for ever with a
// shared lock of their own. A lock held elsewhere is waited on for a bounded time, then the writer
// fails naming the file (exit class 1) and leaves it as it was.
TEST_F(FileIoTest, ALockAnotherProcessKeepsIsWaitedOnForABoundedTimeThenNamed) {
    const fs::path file = dir_ / "a.vurn";
    write_text_file(file, "old");
    fs::permissions(file, fs::perms(0644));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        // As another user where the test may act as one; a reader's shared lock either way.
        if (::geteuid() == 0 && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0))
            ::_exit(1);
        const int fd = ::open(file.c_str(), O_RDONLY);
        if (fd < 0 || ::flock(fd, LOCK_SH) != 0) ::_exit(1);
        if (::write(ready[1], "x", 1) != 1) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    // Only the holder keeps the pipe's write end: a holder that could not take its lock ends the
    // read with nothing instead of leaving the test waiting for ever.
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    set_replace_test_seam({{}, false, 300});
    const auto start = std::chrono::steady_clock::now();
    const std::string locked = failure_of([&] { ExclusiveFileLock lock(testing::user_path(file)); });
    const std::string replaced = failure_of([&] { replace_file_contents(testing::user_path(file), bytes_of("new")); });
    const auto waited = std::chrono::steady_clock::now() - start;
    set_replace_test_seam({});
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ::close(ready[0]);
    EXPECT_EQ(locked, std::string(MSG_LOCK_HELD) + file.string());
    EXPECT_EQ(replaced, std::string(MSG_LOCK_HELD) + file.string());
    // The user-input class: the text begins as every "cannot write file" failure does.
    EXPECT_TRUE(std::string_view(MSG_LOCK_HELD).starts_with("cannot write file"));
    EXPECT_GE(waited, std::chrono::milliseconds(600));
    EXPECT_LT(waited, std::chrono::seconds(10));
    EXPECT_EQ(testing::read_text(file), "old");
    EXPECT_EQ(temporary_names(dir_), std::vector<std::string>{});
    // Once the holder is gone the writer goes ahead at once.
    replace_file_contents(testing::user_path(file), bytes_of("new"));
    EXPECT_EQ(testing::read_text(file), "new");
}

}  // namespace
}  // namespace vurn
