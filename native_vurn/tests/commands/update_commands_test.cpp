// The four edit commands and the update list: their reports line by line, what the archive
// restores to afterwards, standard input (read byte for byte, and not at all when a path is
// refused first), and every way an update list is refused before the archive is opened.
#include "commands/update_commands.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "commands/exit_codes.hpp"
#include "commands/update_engine.hpp"
#include "platform/memory_tracker.hpp"
#include "format/archive_paths.hpp"
#include "format/byte_encodings.hpp"
#include "format/container.hpp"
#include "format/json.hpp"
#include "format/text_fields.hpp"
#include "update_test_support.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using testing::bytes_of;
using testing::failure_of;
using testing::varied_bytes;

// Encodes the test data without using the code under test. Three bytes form a 24-bit number that
// is cut into four 6-bit indexes: "ok" is 0x6F 0x6B, padded to 0x6F6B00, giving 27, 54 and 44,
// which spell "b2s", and then one "=". Empty input gives an empty string.
std::string base64_of(ByteView bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::uint32_t a = bytes[i];
        // Bytes past the end count as zero bits here; the padding below marks how many of them
        // were not real.
        const std::uint32_t b = i + 1 < bytes.size() ? bytes[i + 1] : 0;
        const std::uint32_t c = i + 2 < bytes.size() ? bytes[i + 2] : 0;
        const std::uint32_t n = (a << 16) | (b << 8) | c;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        // One leftover byte gives two characters and "==", two leftover bytes give three
        // characters and "=".
        out += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[n & 63] : '=';
    }
    return out;
}

// A final newline adds no empty entry, because getline treats it as the end of the last line. The
// line counts checked below depend on this.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Standard input taken from a file for the lifetime of the object; the file offset tells how
// much of it was read.
class StdinFromFile {
public:
    // The real standard input is duplicated before descriptor 0 is replaced, or there would be
    // nothing left to restore.
    explicit StdinFromFile(const fs::path& file) : saved_(::dup(0)) {
        // After dup2, descriptor 0 shares the open file and its offset, so the extra descriptor
        // can be closed without ending the redirection.
        const int fd = ::open(file.c_str(), O_RDONLY);
        ::dup2(fd, 0);
        ::close(fd);
        // An earlier read to the end can leave the end-of-file flag set on stdin, and the flag
        // would outlast the change of descriptor and make the new input look exhausted.
        std::clearerr(stdin);
    }
    ~StdinFromFile() {
        ::dup2(saved_, 0);
        ::close(saved_);
        std::clearerr(stdin);
    }
    // A copy would restore and close the same saved descriptor a second time.
    StdinFromFile(const StdinFromFile&) = delete;
    StdinFromFile& operator=(const StdinFromFile&) = delete;
    // Moving by zero from the current position only queries the offset. It counts what was taken
    // from the descriptor, so bytes that stdio merely buffered count as read too.
    off_t bytes_read() const { return ::lseek(0, 0, SEEK_CUR); }

private:
    int saved_;
};

// Shared steps for the edit tests: run a command with its output captured, then compare the report
// with values worked out afresh from the archive on disk, and the restored files with the expected
// tree.
class UpdateCommands : public testing::UpdateFixture {
protected:
    BundleOptions options() const { return make_pack_folder_options("auto-mixed"); }

    // Runs the command and returns what it printed; a failure is returned as "error=" + message.
    std::string run(const std::function<void()>& command) {
        ::testing::internal::CaptureStdout();
        // failure_of returns the error as text, so the capture is ended on success and failure
        // alike and does not spill into the next command.
        const std::string message = failure_of(command);
        const std::string printed = ::testing::internal::GetCapturedStdout();
        if (message != "<no failure>") {
            EXPECT_EQ(printed, "") << "a failed command printed report lines";
            return "error=" + message;
        }
        return printed;
    }

    // The six closing lines every edit command prints for the archive as it now is.
    std::vector<std::string> closing_lines(const std::string& mode_name, const std::string& update_mode) {
        // Everything here is worked out from the archive file itself, so call this after the edit
        // and before any further one. The dataset digest comes from files actually restored, the
        // container hash from the raw bytes of the archive.
        const Bytes now = read_file_bytes(archive_);
        const DatasetFiles tree = restored_tree(archive_);
        const LoadedArchive loaded = read_archive(archive_);
        return {"decoded_sha256=" + compute_dataset_sha256(tree),
                "semantic_plan_hash=" + loaded.compression_plan_hash,
                "container_bytes_hash=" + sha256_hex_bytes(now),
                "archive_bytes=" + std::to_string(now.size()),
                "verify_mode=" + mode_name,
                "update_mode=" + update_mode};
    }

    // head is taken by value, so the expected opening lines can be passed as a temporary and
    // extended in place.
    static std::vector<std::string> joined(std::vector<std::string> head, const std::vector<std::string>& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    }

    // Each call writes the same list.json, so a later list replaces the earlier one and only the
    // latest can be used by a command.
    fs::path write_list(const std::string& text) {
        const fs::path path = root_ / "list.json";
        write_file_from_string(path, text);
        return path;
    }
};

// Two edits run in turn on the same archive: the first hits an existing path, the second adds a
// new one. The final tree must show both, with the other files as they were.
TEST_F(UpdateCommands, UpdateFileReplacesOrInsertsAndReportsTwelveLines) {
    const fs::path input = root_ / "input.bin";
    write_binary_file(input, varied_bytes(3000, 5));
    std::string printed = run([&] { run_update_file(testing::user_path(archive_), "dir/b.bin", input, options(), VerifyMode::FullNoWrite); });
    const std::string archive_text = archive_.generic_string();
    // Six lines belong to this command and six are the shared closing lines, which makes the
    // twelve in the test's name.
    EXPECT_EQ(lines_of(printed), joined({"update_file_ok=true", "archive=" + archive_text, "path=dir/b.bin",
                                         "replaced_existing=true", "input_bytes=3000",
                                         "input_sha256=" + sha256_hex_bytes(varied_bytes(3000, 5))},
                                        closing_lines("full-no-write", "memory_decode_repack")));

    printed = run([&] { run_update_file(testing::user_path(archive_), "new/one.txt", input, options(), VerifyMode::ChecksumsOnly); });
    const std::vector<std::string> lines = lines_of(printed);
    ASSERT_EQ(lines.size(), 12u);
    // Index 3 is the replaced_existing line, and index 10 is the fifth closing line, after the six
    // of the command's own.
    EXPECT_EQ(lines[3], "replaced_existing=false");
    EXPECT_EQ(lines[10], "verify_mode=checksums-only");

    DatasetFiles expected = original_;
    expected["dir/b.bin"] = varied_bytes(3000, 5);
    expected["new/one.txt"] = varied_bytes(3000, 5);
    EXPECT_EQ(restored_tree(archive_), expected);
}

TEST_F(UpdateCommands, UpdateFileStoresStandardInputByteForByte) {
    // The bytes are those that text-mode or string handling tends to change: CR LF, a zero byte,
    // 0x1A and a closing LF CR. The length is given because the text contains a zero byte. The
    // visible part is 21 bytes, and the 22nd is the literal's own terminating zero, so the input
    // also ends in one.
    const Bytes raw = bytes_of(std::string("line\r\nnul\0byte\x1a end\n\r", 22));
    const fs::path input = root_ / "stdin.bin";
    write_binary_file(input, raw);
    std::string printed;
    {
        // The redirection covers just the command and is undone before the report is checked.
        StdinFromFile stdin_file(input);
        printed = run([&] { run_update_file(testing::user_path(archive_), "from/stdin.bin", "-", options(), VerifyMode::Off); });
    }
    const std::vector<std::string> lines = lines_of(printed);
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[4], "input_bytes=22");
    EXPECT_EQ(lines[5], "input_sha256=" + sha256_hex_bytes(raw));
    EXPECT_EQ(lines[10], "verify_mode=off");
    // Verification was off for this edit, so the restore here is what proves the stored bytes.
    EXPECT_EQ(restored_tree(archive_).at("from/stdin.bin"), raw);
}

TEST_F(UpdateCommands, UnsafePathsFailBeforeStandardInputOrTheArchiveIsTouched) {
    const fs::path input = root_ / "stdin.bin";
    write_binary_file(input, bytes_of("must stay unread"));
    struct Case {
        const char* name;
        std::function<void()> command;
        std::string message;
    };
    // Each path argument of each edit command is covered, including both ends of a rename. The
    // lambdas capture the fixture by reference and run only in the loop below, after standard
    // input has been redirected.
    const std::vector<Case> cases = {
        {"update-file", [&] { run_update_file(testing::user_path(archive_), "../escape", "-", options(), VerifyMode::FullNoWrite); },
         std::string(MSG_UNSAFE_PATH_COMPONENT) + "../escape"},
        {"update-file, empty path", [&] { run_update_file(testing::user_path(archive_), "", "-", options(), VerifyMode::FullNoWrite); },
         std::string(MSG_UNSAFE_PATH_EMPTY)},
        {"delete-file", [&] { run_delete_file(testing::user_path(archive_), "a\\b", options(), VerifyMode::FullNoWrite); },
         std::string(MSG_UNSAFE_PATH_BACKSLASH)},
        {"rename-file, old path", [&] { run_rename_file(testing::user_path(archive_), "/a.txt", "b.txt", options(), VerifyMode::FullNoWrite); },
         std::string(MSG_UNSAFE_PATH_ABSOLUTE)},
        {"rename-file, new path", [&] { run_rename_file(testing::user_path(archive_), "a.txt", "aux/b.txt", options(), VerifyMode::FullNoWrite); },
         std::string(MSG_UNSAFE_COMPONENT_RESERVED)},
        {"update-files", [&] { run_update_files(testing::user_path(archive_), "-", options(), VerifyMode::FullNoWrite); },
         std::string(MSG_UNSAFE_COMPONENT_TRAILING)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The list goes into the input file before that file is opened as standard input. This is
        // the last case, so the others still have the original text to leave unread.
        if (std::string_view(c.name) == "update-files")
            write_file_from_string(input, R"({"updates":[{"path":"dir/x.","data_base64":""}]})");
        // A new redirection for each case starts at offset 0, so the count below belongs to this
        // command alone.
        StdinFromFile stdin_file(input);
        const std::string printed = run(c.command);
        EXPECT_EQ(printed, "error=" + c.message);
        EXPECT_EQ(exit_code_for_error(c.message), 3);
        // The update list can only be refused after it has been read; the others read nothing.
        if (std::string_view(c.name) != "update-files") {
            // Zero means that not even a buffered read took place, so the path was refused before
            // the input was touched.
            EXPECT_EQ(stdin_file.bytes_read(), 0);
        }
        EXPECT_TRUE(archive_unchanged());
        EXPECT_FALSE(fs::exists(update_temp_path(archive_)));
    }
}

TEST_F(UpdateCommands, UpdateFilesAppliesTheListInPathOrder) {
    const fs::path list = write_list(R"({"updates":[)"
                                     R"({"path":"z/last.txt","data_base64":"ei1sYXN0"},)"
                                     R"({"path":"a.txt","data_base64":"bmV3IGFs\u0063Ghh"},)"
                                     R"({"path":"b/empty","data_base64":""},)"
                                     R"({"path":"dir/b.bin","data_base64":")" +
                                     base64_of(varied_bytes(40000, 8)) + R"("}]})");
    const std::string printed = run([&] { run_update_files(testing::user_path(archive_), list, options(), VerifyMode::FullNoWrite); });
    // Two of the four paths already exist, a.txt and dir/b.bin. The input size counts decoded
    // bytes, 40015 in all, not the longer base64 text.
    EXPECT_EQ(lines_of(printed),
              joined({"update_files_ok=true", "archive=" + archive_.generic_string(), "update_count=4",
                      "replaced_existing_count=2", "input_bytes=" + std::to_string(6 + 9 + 0 + 40000)},
                     closing_lines("full-no-write", "memory_decode_repack_batch")));
    DatasetFiles expected = original_;
    expected["z/last.txt"] = bytes_of("z-last");
    expected["a.txt"] = bytes_of("new alpha");
    expected["b/empty"] = Bytes();
    expected["dir/b.bin"] = varied_bytes(40000, 8);
    EXPECT_EQ(restored_tree(archive_), expected);

    // The restored tree is compared by path and cannot show the order of the rows, so the reader
    // is called directly to prove the sorting.
    const std::vector<DatasetEntry> rows = read_update_list(list);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].path, "a.txt");
    EXPECT_EQ(rows[1].path, "b/empty");
    EXPECT_EQ(rows[2].path, "dir/b.bin");
    EXPECT_EQ(rows[3].path, "z/last.txt");
}

// Regression: malformed lists ended in the internal class 5 with a library's words ("bad variant
// access", "missing JSON key: updates", "invalid stod argument"), and lenient base64 stored other
// bytes than the text spelled and reported success ("QQ==QkM=" stored "A", "Q=Q=" an empty file).
// Each is now one error line of the user-input class that names the fault, the archive untouched.
// (Every fault the reader knows is in the reader's own tests; these are the ones that were seen.)
TEST_F(UpdateCommands, MalformedUpdateListsAreTheUsersMistakeAndStoreNothing) {
    struct Case {
        const char* name;
        std::string list;
        std::string message;
    };
    // A valid row, so that a list using it fails only for the fault its case names.
    const std::string ok = R"({"path":"ok.txt","data_base64":"b2s="})";
    // Wraps one base64 text in an otherwise valid list of a single row, which is why each of these
    // faults is reported at updates[0].
    const auto data = [](std::string_view base64) {
        return R"({"updates":[{"path":"a.txt","data_base64":")" + std::string(base64) + R"("}]})";
    };
    const std::string not_base64 = std::string(MSG_UPDATE_DATA_NOT_BASE64) + "updates[0]";
    // Syntax errors end in a zero-based offset into the text. The cut-short list is 12 characters
    // of opening plus the 38 of the valid row, so it ends at 50. The lone surrogate is reported at
    // 22, where its backslash stands. A repeated path is blamed on the second row that uses it,
    // updates[1].
    const std::vector<Case> cases = {
        {"a number for an update", R"({"updates":[0]})", std::string(MSG_UPDATE_NOT_OBJECT) + "updates[0]"},
        {"no updates", "{}", std::string(MSG_UPDATE_LIST_NO_UPDATES)},
        {"not JSON", "updates: a.txt", std::string(MSG_UPDATE_LIST_SYNTAX) + "0"},
        {"cut short", R"({"updates":[)" + ok, std::string(MSG_UPDATE_LIST_CUT_SHORT) + "50"},
        {"updates empty", R"({"updates":[]})", std::string(MSG_UPDATE_LIST_EMPTY)},
        {"a path named twice", R"({"updates":[)" + ok + "," + ok + "]}",
         std::string(MSG_DUPLICATE_UPDATE_PATH) + "updates[1]: ok.txt"},
        {"a key named twice", R"({"updates":[{"path":"a.txt","path":"b.txt","data_base64":""}]})",
         std::string(MSG_UPDATE_LIST_REPEATED_KEY) + "updates[0].path"},
        {"a lone surrogate in a path", R"({"updates":[{"path":"a\ud800","data_base64":""}]})",
         std::string(MSG_UPDATE_LIST_LONE_SURROGATE) + "22"},
        {"padding inside", data("QQ==QkM="), not_base64},
        {"padding in the middle", data("QU=JD"), not_base64},
        {"padding first", data("=QUJD"), not_base64},
        {"a padded group twice", data("Q=Q="), not_base64},
        {"one character", data("Q"), not_base64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path list = write_list(c.list);
        EXPECT_EQ(run([&] { run_update_files(testing::user_path(archive_), list, options(), VerifyMode::FullNoWrite); }), "error=" + c.message);
        // A malformed list exits with 1, unlike an unsafe path inside a well-formed list, which
        // exits with 3 in the test above.
        EXPECT_EQ(exit_code_for_error(c.message), 1);
        EXPECT_TRUE(archive_unchanged());
        EXPECT_FALSE(fs::exists(update_temp_path(archive_)));
    }

    // A list that cannot be opened belongs to the same exit class, and its message names the full
    // path.
    const std::string message = failure_of([&] { read_update_list(root_ / "absent.json"); });
    EXPECT_EQ(message, std::string(MSG_CANNOT_OPEN_FILE) + (root_ / "absent.json").string());
    EXPECT_EQ(exit_code_for_error(message), 1);
}

TEST_F(UpdateCommands, UpdateFilesReadsTheListFromStandardInput) {
    const fs::path input = root_ / "stdin.json";
    write_file_from_string(input, R"({"updates":[{"path":"in/piped.txt","data_base64":"cGlwZWQ="}]})");
    std::string printed;
    {
        StdinFromFile stdin_file(input);
        printed = run([&] { run_update_files(testing::user_path(archive_), "-", options(), VerifyMode::FullNoWrite); });
    }
    // Five lines of the batch report and the six closing lines.
    ASSERT_EQ(lines_of(printed).size(), 11u);
    EXPECT_EQ(restored_tree(archive_).at("in/piped.txt"), bytes_of("piped"));
}

TEST_F(UpdateCommands, DeleteFileRemovesOneFileAndReportsTenLines) {
    const std::string printed = run([&] { run_delete_file(testing::user_path(archive_), "dir/b.bin", options(), VerifyMode::FullNoWrite); });
    EXPECT_EQ(lines_of(printed), joined({"delete_file_ok=true", "archive=" + archive_.generic_string(),
                                         "path=dir/b.bin", "deleted_count=1"},
                                        closing_lines("full-no-write", "memory_decode_repack_delete")));
    DatasetFiles expected = original_;
    expected.erase("dir/b.bin");
    EXPECT_EQ(restored_tree(archive_), expected);

    // The first delete has already rewritten the archive, so the bytes to compare with are taken
    // again here. Deleting the same path twice is an error and must leave them as they are.
    const Bytes before = read_file_bytes(archive_);
    std::string message = std::string(MSG_DELETE_PATH_NOT_FOUND) + "dir/b.bin";
    EXPECT_EQ(run([&] { run_delete_file(testing::user_path(archive_), "dir/b.bin", options(), VerifyMode::FullNoWrite); }), "error=" + message);
    EXPECT_EQ(exit_code_for_error(message), 1);
    EXPECT_EQ(read_file_bytes(archive_), before);

    // The last file of an archive cannot go.
    pack_tree(archive_, {{"only.txt", bytes_of("only")}}, options());
    // Removing the only file exits with 5, whereas a path that is not in the archive exits with 1.
    message = std::string(MSG_UPDATE_REMOVES_ALL);
    EXPECT_EQ(run([&] { run_delete_file(testing::user_path(archive_), "only.txt", options(), VerifyMode::FullNoWrite); }), "error=" + message);
    EXPECT_EQ(exit_code_for_error(message), 5);
    EXPECT_FALSE(fs::exists(update_temp_path(archive_)));
}

TEST_F(UpdateCommands, RenameFileMovesOneFileAndReportsElevenLines) {
    const std::string printed =
        run([&] { run_rename_file(testing::user_path(archive_), "dir/sub/c.txt", "moved/c.txt", options(), VerifyMode::Full); });
    EXPECT_EQ(lines_of(printed), joined({"rename_file_ok=true", "archive=" + archive_.generic_string(),
                                         "from_path=dir/sub/c.txt", "to_path=moved/c.txt", "renamed_count=1"},
                                        closing_lines("full", "memory_decode_repack_rename")));
    DatasetFiles expected = original_;
    // The content is copied under the new path before the old one is erased. In the other order,
    // the lookup would create an empty entry and the expected tree would be wrong.
    expected["moved/c.txt"] = expected["dir/sub/c.txt"];
    expected.erase("dir/sub/c.txt");
    EXPECT_EQ(restored_tree(archive_), expected);

    const Bytes before = read_file_bytes(archive_);
    // Both files exist, so the rename would have to overwrite a.txt. It is refused and the archive
    // keeps its bytes.
    const std::string message = std::string(MSG_RENAME_DESTINATION_EXISTS) + "a.txt";
    EXPECT_EQ(run([&] { run_rename_file(testing::user_path(archive_), "empty.bin", "a.txt", options(), VerifyMode::FullNoWrite); }),
              "error=" + message);
    EXPECT_EQ(read_file_bytes(archive_), before);
}

TEST_F(UpdateCommands, AnUnreadableInputIsAUserError) {
    const fs::path absent = root_ / "no-such-input.bin";
    const std::string message = std::string(MSG_CANNOT_OPEN_FILE) + absent.string();
    EXPECT_EQ(run([&] { run_update_file(testing::user_path(archive_), "x.txt", absent, options(), VerifyMode::FullNoWrite); }),
              "error=" + message);
    EXPECT_EQ(exit_code_for_error(message), 1);
    EXPECT_TRUE(archive_unchanged());
}

// The figure of available memory for the object's lifetime.
class AvailableMemory {
public:
    // The value replaces one already set, and the destructor removes the variable altogether. Use
    // one object at a time, since the end of an inner one would also end the figure set by an
    // outer one.
    explicit AvailableMemory(const char* bytes) { ::setenv("VURN_MEMORY_AVAILABLE", bytes, 1); }
    ~AvailableMemory() { ::unsetenv("VURN_MEMORY_AVAILABLE"); }
    AvailableMemory(const AvailableMemory&) = delete;
    AvailableMemory& operator=(const AvailableMemory&) = delete;
};

// Regression: "--update-file a.vurn --path z --input - < /dev/zero" read standard input until the
// allocator failed (16.8 GB resident, then bad_alloc). An edit's input is counted as it is read,
// and one that alone passes the run's budget fails in the user-input class, before the archive is
// opened; a file too large is refused before any of it is read. An update list counts the rows
// read from it as well as its text (40 MB of {"updates":[0,0,...]} held 1.6 GB).
TEST_F(UpdateCommands, AnInputLargerThanTheBudgetFailsBeforeItIsHeld) {
    const fs::path sparse = root_ / "huge.bin";
    write_file_from_string(sparse, "");
    // Sets the length to 2 to the power 40 bytes, 1 TiB, without writing any data. Where the file
    // system supports sparse files this takes almost no disk space.
    fs::resize_file(sparse, std::uintmax_t{1} << 40);
    const fs::path over = root_ / "over.bin";
    // The bound is seven eighths of the available figure: 20000 gives 17500, and this file is one
    // byte larger.
    write_binary_file(over, varied_bytes(17501, 3));
    std::string list = R"({"updates":[)";
    // Counting from 1000 keeps the 300 paths distinct and of equal length, since a repeated path
    // would be refused for another reason.
    for (int i = 0; i < 300; ++i) list += (i == 0 ? "" : ",") + std::string(R"({"path":"f)") + std::to_string(1000 + i) + R"(","data_base64":""})";
    const fs::path small_files = write_list(list + "]}");
    // The text by itself has to fit the bound, otherwise the case would not show that the parsed
    // rows are counted as well.
    ASSERT_LT(fs::file_size(small_files), 17500u);
    struct Case {
        const char* name;
        fs::path stdin_file;
        std::function<void()> command;
    };
    // The two endless cases can finish only if the count is checked during reading. Cases that
    // name a file get /dev/null as standard input, because the redirection needs something to
    // open.
    const std::vector<Case> cases = {
        {"update-file, endless standard input", "/dev/zero",
         [&] { run_update_file(testing::user_path(archive_), "z", "-", options(), VerifyMode::Off); }},
        {"update-files, endless standard input", "/dev/zero",
         [&] { run_update_files(testing::user_path(archive_), "-", options(), VerifyMode::Off); }},
        {"update-file, one byte over from standard input", over,
         [&] { run_update_file(testing::user_path(archive_), "z", "-", options(), VerifyMode::Off); }},
        {"update-file, a terabyte file", "/dev/null",
         [&] { run_update_file(testing::user_path(archive_), "z", sparse, options(), VerifyMode::Off); }},
        {"update-files, a terabyte list", "/dev/null", [&] { run_update_files(testing::user_path(archive_), sparse, options(), VerifyMode::Off); }},
        // 11,000 bytes of text, but its rows hold more than the rest of the bound.
        {"update-files, a list whose rows do not fit", "/dev/null",
         [&] { run_update_files(testing::user_path(archive_), small_files, options(), VerifyMode::Off); }},
    };
    // The message depends on the available figure and not on the input's size, so the same text is
    // expected from all six cases.
    const std::string message = not_enough_memory_for_input_message(20000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AvailableMemory available("20000");  // inputs of up to 17,500 bytes
        StdinFromFile stdin_file(c.stdin_file);
        EXPECT_EQ(run(c.command), "error=" + message);
        EXPECT_TRUE(archive_unchanged());
        EXPECT_FALSE(fs::exists(update_temp_path(archive_)));
    }
    EXPECT_EQ(exit_code_for_error(message), 1);
    // Checks the same seven eighths at a larger size: 4096 MiB available gives a bound of 3584
    // MiB.
    EXPECT_EQ(not_enough_memory_for_input_message(std::uint64_t{4096} << 20),
              "not enough memory: reading this input requires more than 3584 MiB of the 4096 MiB available");

    // With room beside what this process holds, the same size fits.
    const Bytes fits = varied_bytes(17501, 4);
    write_binary_file(root_ / "fits.bin", fits);
    {
        // Multiplying by 8/7 undoes the seven-eighths bound, leaving about 64 MiB above what the
        // process is already charged with. The 17501 bytes refused before then fit easily.
        const std::string roomy = std::to_string((memory_charged() + (std::uint64_t{64} << 20)) * 8 / 7);
        const AvailableMemory available(roomy.c_str());
        StdinFromFile stdin_file(root_ / "fits.bin");
        EXPECT_TRUE(run([&] { run_update_file(testing::user_path(archive_), "z", "-", options(), VerifyMode::Off); })
                        .starts_with("update_file_ok=true\n"));
    }
    EXPECT_EQ(restored_tree(archive_).at("z"), fits);
}

// Regression: an edit checked every file's digest but not the dataset digest, so a manifest whose
// paths were changed and resealed (every file still matching its own digest) was repacked into an
// archive with a fresh digest that verified clean. Each edit now refuses it as a restore does,
// with the restore's message, before anything is written.
TEST_F(UpdateCommands, EditsRefuseAResealedPathChangeAsARestoreDoes) {
    // Loaded once, before any change, so that both altered archives are built from the original
    // and not from each other.
    const LoadedArchive loaded = read_archive(archive_);
    struct Resealed {
        const char* label;
        std::map<std::string, std::string> renamed;  // old path -> path written in its place
    };
    // The first change brings in a new path. The second keeps the same set of paths but exchanges
    // the contents behind them, so a check on the names alone would not notice it.
    const Resealed changes[] = {
        {"one path changed", {{"a.txt", "z.txt"}}},
        {"two paths swapped", {{"a.txt", "dir/sub/c.txt"}, {"dir/sub/c.txt", "a.txt"}}},
    };
    const fs::path input = root_ / "input.bin";
    write_binary_file(input, bytes_of("new bytes"));
    const fs::path list = write_list(R"({"updates":[{"path":"n.txt","data_base64":"bmV3"}]})");
    // The edits touch none of the changed paths, and each uses a different verify mode, Off among
    // them. The refusal therefore depends neither on the path edited nor on the verification asked
    // for.
    const struct {
        const char* name;
        std::function<void()> command;
    } edits[] = {
        {"--update-file", [&] { run_update_file(testing::user_path(archive_), "n.txt", input, options(), VerifyMode::FullNoWrite); }},
        {"--update-files", [&] { run_update_files(testing::user_path(archive_), list, options(), VerifyMode::Full); }},
        {"--delete-file", [&] { run_delete_file(testing::user_path(archive_), "empty.bin", options(), VerifyMode::ChecksumsOnly); }},
        {"--rename-file", [&] { run_rename_file(testing::user_path(archive_), "empty.bin", "e.bin", options(), VerifyMode::Off); }},
    };
    for (const Resealed& change : changes) {
        Json manifest = loaded.manifest;
        for (Json& entry : json_as_array(json_at(manifest, "file_table"))) {
            JsonObject& fields = json_as_object(entry);
            // Each entry is looked up once by the path it had before the change, so in the swap
            // both renames apply and neither undoes the other.
            const auto renamed = change.renamed.find(json_as_string(fields["canonical_path"]));
            if (renamed != change.renamed.end()) fields["canonical_path"] = renamed->second;
        }
        reseal_archive_with_json_manifest(loaded, archive_, manifest);
        const Bytes resealed = read_file_bytes(archive_);
        const std::string restore_failure =
            failure_of([&] { extract_archive_to_dir(archive_, root_ / "restore_attempt"); });
        // The rest of the loop rests on this: the altered archive must really fail a restore, and
        // do so over the dataset digest, before the edits are compared with it.
        ASSERT_EQ(restore_failure, MSG_DATASET_SHA_MISMATCH) << change.label;
        EXPECT_EQ(exit_code_for_error(restore_failure), 2);
        for (const auto& edit : edits) {
            SCOPED_TRACE(std::string(change.label) + ", " + edit.name);
            EXPECT_EQ(run(edit.command), "error=" + restore_failure);
            // The comparison is with the altered archive, not the fixture's original. A refused
            // edit must leave those bytes alone and leave neither a temporary nor a backup file
            // behind.
            EXPECT_EQ(read_file_bytes(archive_), resealed);
            EXPECT_FALSE(fs::exists(update_temp_path(archive_)));
            EXPECT_FALSE(fs::exists(update_backup_path(archive_)));
        }
    }
}

}  // namespace
}  // namespace vurn
