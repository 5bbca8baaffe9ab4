// Exit classes of failure messages, including the order between classes.
#include "commands/exit_codes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "format/archive_decoders.hpp"
#include "format/archive_index.hpp"
#include "format/archive_paths.hpp"
#include "platform/error.hpp"
#include "platform/file_system_error.hpp"
#include "planner/dataset_walk.hpp"
#include "platform/mapped_file.hpp"

namespace vurn {
namespace {

struct ExitCase {
    std::string message;
    int expected;
};

TEST(ExitCodeForError, ClassifiesByFirstListedText) {
    const ExitCase cases[] = {
        {"unsupported verify mode: fast", 1},
        {"unsupported pack-folder profile: x", 1},
        {"unknown argument: --bogus", 1},
        {"phase command requires --input", 1},
        {"--pack requires --archive", 1},
        {"P15A requires passed P14 payload summary", 1},  // "requires" wins over "payload"
        {"path not found in archive: a.txt", 1},
        {"cannot open file: /nope", 1},
        {"cannot write file: /nope", 1},
        {"cannot write file: -", 1},  // standard output that could not be written
        {"cannot open file: a.vurn; an interrupted edit left the previous archive at a.vurn.update.bak: "
         "rename it back to a.vurn",
         1},
        {"update-file archive does not exist; an interrupted edit left the previous archive at "
         "a.vurn.update.bak: rename it back to a.vurn",
         5},
        {"requires unsafe thing", 1},
        {"unsafe path truncated", 3},  // "unsafe" wins over "truncated"
        {"output path outside output dir: x", 3},
        {"reserved Windows name: CON", 3},
        {"duplicate archive path: a", 3},
        {"unsafe archive path: control character", 3},
        {"archive path too long", 3},
        {"unsupported P7B bundle manifest version", 4},
        {"unsupported compact manifest version: 9", 4},
        {"unsupported method: ZZ", 4},
        {"unknown method code", 4},
        {"bad VURN magic", 2},
        {"archive too short", 2},
        {"invalid RLE payload", 2},
        {"unsupported preconditioned payload method: X", 2},
        {"global decoded dataset sha mismatch", 2},
        {"missing JSON key: payload_stream_directory", 2},
        {"truncated varint", 2},
        {"delta base cycle: corrupt archive", 2},
        {"unsupported VURN version", 5},
        {"unsupported VURN flags", 5},
        {"unsupported manifest mode: xml", 5},
        {"unknown schedule: x", 5},
        {"missing JSON key: files", 5},
        {"invalid base64 input", 5},
        {"duplicate update path", 5},
        {"sha256 self-test failed", 5},
        {"", 5},
    };
    for (const ExitCase& c : cases) {
        EXPECT_EQ(exit_code_for_error(c.message), c.expected) << c.message;
    }
}

// A folder too large for memory is the user's to fix, not a fault of the program.
TEST(ExitCodeForError, NotEnoughMemoryToPackIsUserInput) {
    EXPECT_EQ(exit_code_for_error(not_enough_memory_message(std::uint64_t{8} << 30)), 1);
}

// A reader whose archive shrinks under it fails as a damaged archive does, by the word "truncated".
TEST(ExitCodeForError, AnArchiveChangedWhileReadIsCorruption) {
    EXPECT_EQ(exit_code_for_error(archive_changed_message("dir/a.vurn")), 2);
}

// Regression: the class was read from the whole message, so a damaged file named "requires.txt"
// made "file sha mismatch: requires.txt" a user's mistake (1), and a path holding "unsafe" or
// "unknown method" moved other failures to 3 or 4. Of a failure only the program's own words count.
TEST(ExitCodeForError, AFailureIsClassedByItsOwnWordsNeverByItsDetail) {
    struct DetailCase {
        std::string_view fixed;
        std::string detail;
        int expected;
    };
    const DetailCase cases[] = {
        {MSG_FILE_SHA_MISMATCH, "requires.txt", 2},
        {MSG_FILE_SHA_MISMATCH, "unsafe/unknown method.bin", 2},
        {MSG_DUPLICATE_ARCHIVE_PATH, "docs/requires.txt", 3},
        {MSG_UNSAFE_PATH_COMPONENT, "requires/../x", 3},
        {MSG_UNSUPPORTED_METHOD, "requires payload", 4},
        {UNKNOWN_SCHEDULE_PREFIX, "corrupt", 5},
        {MSG_ARCHIVE_CHANGED_WHILE_READING, "cannot open file requires.vurn", 2},
        {"cannot open file: ", "corrupt unsafe.vurn", 1},
    };
    for (const DetailCase& c : cases) {
        const VurnError failure(c.fixed, c.detail);
        EXPECT_EQ(std::string(failure.what()), std::string(c.fixed) + c.detail);  // shown whole
        EXPECT_EQ(exit_code_for_error(failure), c.expected) << failure.what();
    }
}

// A failure raised as one text is all the program's words; the standard library's failures are
// classed by their whole text, as the string form does.
TEST(ExitCodeForError, WholeMessagesAndForeignFailuresKeepTheirTextClass) {
    EXPECT_EQ(exit_code_for_error(VurnError("P15A requires passed P14 payload summary")), 1);
    EXPECT_EQ(exit_code_for_error(VurnError("missing JSON key: payload_stream_directory")), 2);
    EXPECT_EQ(exit_code_for_error(VurnError("duplicate update path")), 5);
    const std::filesystem::filesystem_error file_system("cannot open file", "x",
                                                        std::make_error_code(std::errc::permission_denied));
    EXPECT_EQ(exit_code_for_error(file_system), exit_code_for_error(std::string_view(file_system.what())));
    EXPECT_EQ(exit_code_for_error(file_system), 1);
    EXPECT_EQ(exit_code_for_error(std::bad_alloc()), 5);
    EXPECT_EQ(exit_code_for_error(std::out_of_range("truncated")), 2);
}

// Regression: file-system errors were raised with the library's whole text as the program's own
// words, so a missing folder named "x", "unsafe", "corrupt" or "requires" exited 5, 3, 2 or 1. The
// text stays as the library wrote it; the paths in it are detail, so one kind of failure has one
// class, raised converted or reaching the top unconverted.
TEST(ExitCodeForError, AFileSystemErrorIsClassedWithoutThePathsItNames) {
    namespace fs = std::filesystem;
    const std::error_code not_a_folder = std::make_error_code(std::errc::not_a_directory);
    for (const std::string word : {"x", "unsafe", "corrupt", "requires", "reserved", "unknown method"}) {
        SCOPED_TRACE(word);
        const fs::filesystem_error errors[] = {
            fs::filesystem_error("cannot create directories", fs::path("afile") / word, not_a_folder),
            fs::filesystem_error("cannot copy file", word, fs::path(word) / "copy", not_a_folder),
            fs::filesystem_error("cannot copy file", word, "", not_a_folder),
            fs::filesystem_error("status", "", not_a_folder),
        };
        for (const fs::filesystem_error& error : errors) {
            const VurnError failure = file_system_failure(error);
            EXPECT_EQ(std::string(failure.what()), error.what());
            EXPECT_EQ(exit_code_for_error(failure), 5) << error.what();
            EXPECT_EQ(exit_code_for_error(error), 5) << error.what();
        }
    }
    // The operation and the reason are the program's words and still choose the class.
    const fs::filesystem_error named("cannot open file", "corrupt", not_a_folder);
    EXPECT_EQ(exit_code_for_error(file_system_failure(named)), 1);
    EXPECT_EQ(std::string(file_system_failure(named).own_words()), "filesystem error: cannot open file: Not a directory");
}

// Regression: damage a decoder met ended in the internal class where its fixed text names no class
// ("inflate failed with code -3", "chunk missing from index: 7"). Raised as damage to the archive,
// it is corruption whatever its words or detail say, and its text is printed as it is.
TEST(ExitCodeForError, DamageToAnArchiveIsCorruptionWhateverItsWords) {
    const std::pair<std::string_view, std::string_view> texts[] = {
        {"inflate failed with code -3", ""},
        {MSG_CHUNK_MISSING_FROM_INDEX, "7"},
        {"requires", " unsafe reserved"},
    };
    for (const auto& [fixed, detail] : texts) {
        const VurnError damage = VurnError::archive_damage(fixed, detail);
        EXPECT_EQ(std::string(damage.what()), std::string(fixed) + std::string(detail));
        EXPECT_EQ(exit_code_for_error(damage), 2) << damage.what();
        // Carried whole through a stored failure, as the parallel restores pass theirs on.
        try {
            std::rethrow_exception(std::make_exception_ptr(damage));
        } catch (const std::exception& again) {
            EXPECT_EQ(exit_code_for_error(again), 2);
        }
    }
    EXPECT_EQ(exit_code_for_error(VurnError("inflate failed with code -3")), 5);  // the same words, not as damage
}

TEST(ExitCodeForError, LowersOnlyAsciiLetters) {
    // A byte above 0x7F must not be folded into a letter that completes a listed text.
    EXPECT_EQ(exit_code_for_error("TRUNCATED"), 2);
    EXPECT_EQ(exit_code_for_error("trunc\xC3\x81ted"), 5);
}

}  // namespace
}  // namespace vurn
