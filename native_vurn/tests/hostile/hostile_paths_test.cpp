// Archives that name hostile paths, made with the format's own writers so that everything but the
// path is valid (every digest agrees with the renamed files), and output folders that hold links
// leading out of them. Every reading and editing command must refuse them with exit class 3 and
// leave every folder, inside and outside the output folder, as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "../format/archive_fixtures.hpp"
#include "../test_support.hpp"
#include "format/archive_decoders.hpp"
#include "format/archive_index.hpp"
#include "format/archive_paths.hpp"
#include "format/container.hpp"
#include "platform/extract_targets.hpp"
#include "platform/file_io.hpp"
#include "format/json.hpp"
#include "format/sha256.hpp"
#include "hostile_support.hpp"
#include "planner/bundle_options.hpp"
#include "planner/bundle_packer.hpp"
#include "vurn/manifest.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using hostile::ProgramRun;

const std::string GOOD_PATH = "good.txt";
const std::string VICTIM_PATH = "victim.txt";
const std::string GOOD_TEXT = "fine\n";
const std::string VICTIM_TEXT = "evil\n";

// What every file below a folder holds, links by their destination text; the whole state that a
// command must leave unchanged.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> state;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().lexically_relative(root).generic_string();
        const fs::file_status status = it->symlink_status();
        if (fs::is_symlink(status)) {
            state[name] = "link -> " + fs::read_symlink(it->path()).string();
        } else if (fs::is_regular_file(status)) {
            state[name] = "file " + hostile::text_of_file(it->path());
        } else {
            state[name] = "folder";
        }
    }
    return state;
}

class HostilePaths : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(scratch_ / "work");
        fs::create_directories(scratch_ / "outside");
        write_file_from_string(scratch_ / "outside" / "sentinel.txt", "untouched\n");
    }

    fs::path work() const { return scratch_ / "work"; }
    fs::path outside() const { return scratch_ / "outside"; }

    // A JSON-manifest archive of two files whose second is named `hostile`, resealed from a
    // bundle pack; the dataset digest is that of the renamed files, so only the path is wrong.
    void write_json_archive(const fs::path& archive, const std::string& hostile) const {
        const fs::path dataset = scratch_ / "dataset";
        fs::remove_all(dataset);
        write_file_from_string(dataset / GOOD_PATH, GOOD_TEXT);
        write_file_from_string(dataset / VICTIM_PATH, VICTIM_TEXT);
        const fs::path packed = scratch_ / "packed.vurn";
        pack_p7b_archive_scheduled(dataset, packed, make_pack_folder_options("small-files"), "original", false, nullptr);
        const LoadedArchive loaded = read_archive(packed);
        Json manifest = loaded.manifest;
        for (Json& entry : json_as_array(json_at(manifest, "file_table"))) {
            JsonObject& object = json_as_object(entry);
            if (json_as_string(object["canonical_path"]) == VICTIM_PATH) object["canonical_path"] = hostile;
        }
        DatasetFiles renamed{{GOOD_PATH, testing::bytes_of(GOOD_TEXT)}};
        if (hostile != GOOD_PATH) renamed[hostile] = testing::bytes_of(VICTIM_TEXT);
        json_as_object(manifest)["sha256_original"] = compute_dataset_sha256(renamed);
        reseal_archive_with_json_manifest(loaded, archive, manifest);
        fs::remove_all(dataset);
        fs::remove(packed);
    }

    // A bundle-manifest archive (flags 2) written through the bundle manifest writer.
    void write_bundle_archive(const fs::path& archive, const DatasetFiles& files) const {
        const testing::BundleArchive bundle = testing::make_bundle_archive(files);
        write_container(archive, bundle.manifest, bundle.payload, bundle.sha256_original, bundle.plan_hash,
                        MANIFEST_FLAG_P7B);
    }

    void write_bundle_archive(const fs::path& archive, const std::string& hostile) const {
        write_bundle_archive(archive, {{GOOD_PATH, testing::bytes_of(GOOD_TEXT)}, {hostile, testing::bytes_of(VICTIM_TEXT)}});
    }

    // Runs the command in the work folder and expects a refusal with exactly this message, in
    // the path-safety class, with nothing printed and nothing anywhere changed.
    void expect_refused(const std::vector<std::string>& command, const std::string& message) const {
        const auto before = snapshot(scratch_.path());
        const ProgramRun result = hostile::run_program(command, work());
        std::string shown;
        for (const std::string& argument : command) shown += argument + " ";
        EXPECT_EQ(result.exit_code, 3) << shown << result.err;
        EXPECT_EQ(result.out, "") << shown;
        EXPECT_EQ(hostile::single_error_message(result.err), message) << shown;
        EXPECT_EQ(snapshot(scratch_.path()), before) << shown;
    }

    testing::ScratchDir scratch_;
};

struct PathCase {
    const char* label;
    std::string path;
    std::string message;
};

std::vector<PathCase> hostile_path_cases(const fs::path& outside) {
    const std::string long_path = "long/" + std::string(232, 'a') + ".txt";  // 241 bytes
    return {
        {"parent", "../x", std::string(MSG_UNSAFE_PATH_COMPONENT) + "../x"},
        {"parent inside", "a/../../x", std::string(MSG_UNSAFE_PATH_COMPONENT) + "a/../../x"},
        {"absolute", (outside / "abs.txt").generic_string(), std::string(MSG_UNSAFE_PATH_ABSOLUTE)},
        {"drive", "C:/x", std::string(MSG_UNSAFE_PATH_ABSOLUTE)},
        {"drive relative", "c:x", std::string(MSG_UNSAFE_PATH_ABSOLUTE)},
        {"backslash", "a\\b", std::string(MSG_UNSAFE_PATH_BACKSLASH)},
        {"reserved with extension", "CON.txt", std::string(MSG_UNSAFE_COMPONENT_RESERVED)},
        {"reserved folder member", "a/aux", std::string(MSG_UNSAFE_COMPONENT_RESERVED)},
        {"trailing dot", "x.", std::string(MSG_UNSAFE_COMPONENT_TRAILING)},
        {"trailing space", "x ", std::string(MSG_UNSAFE_COMPONENT_TRAILING)},
        {"colon", "a/b:c", std::string(MSG_UNSAFE_COMPONENT_COLON)},
        {"too long", long_path, std::string(MSG_UNSAFE_PATH_TOO_LONG)},
        // would forge a "sha256=" line of a report that prints the name
        {"control character", "a\nsha256=0000", std::string(MSG_UNSAFE_PATH_CONTROL)},
        // ESC [ 2 J clears the screen of a terminal that shows the name
        {"escape", "a/\x1b[2J", std::string(MSG_UNSAFE_PATH_CONTROL)},
    };
}

TEST(HostilePathCases, TheLongPathIsOneByteOverTheLimit) {
    for (const PathCase& c : hostile_path_cases("/tmp")) {
        if (std::string(c.label) == "too long") {
            EXPECT_EQ(c.path.size(), ARCHIVE_PATH_MAX_BYTES + 1);
        }
    }
}

// The fixtures are sound but for the path: the same archives naming a harmless path restore, so
// every refusal below is the path's doing (or the links').
TEST_F(HostilePaths, TheSameArchivesWithAHarmlessPathRestore) {
    const std::string harmless = "safe/" + std::string(230, 'a') + ".txt";  // 240 bytes: the longest allowed
    for (const bool json : {true, false}) {
        SCOPED_TRACE(json ? "JSON manifest" : "bundle manifest");
        if (json)
            write_json_archive(work() / "sound.vurn", harmless);
        else
            write_bundle_archive(work() / "sound.vurn", harmless);
        const ProgramRun result = hostile::run_program({"--extract", "sound.vurn", "--output", "out"}, work());
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(hostile::text_of_file(work() / "out" / harmless), VICTIM_TEXT);
        EXPECT_EQ(hostile::text_of_file(work() / "out" / GOOD_PATH), GOOD_TEXT);
        fs::remove_all(work() / "out");
    }
}

// Every reading command on a JSON archive naming each hostile path, and the two restore roads
// (whole archive, one file) on a bundle archive naming it.
TEST_F(HostilePaths, ReadingCommandsRefuseEveryHostilePath) {
    for (const PathCase& c : hostile_path_cases(outside())) {
        for (const bool json : {true, false}) {
            SCOPED_TRACE(std::string(c.label) + (json ? " in a JSON manifest" : " in a bundle manifest"));
            const fs::path archive = work() / "hostile.vurn";
            if (json)
                write_json_archive(archive, c.path);
            else
                write_bundle_archive(archive, c.path);
            expect_refused({"--extract", "hostile.vurn", "--output", "out"}, c.message);
            expect_refused({"--extract-file", "hostile.vurn", "--path", c.path, "--output", "got.bin"}, c.message);
            if (json) {
                expect_refused({"--verify", "hostile.vurn"}, c.message);
                expect_refused({"--verify", "hostile.vurn", "--verify=safe"}, c.message);
            }
            fs::remove(archive);
        }
    }
}

// Regression: the list printed a path with a control byte as it stood, so an escape sequence
// reached the terminal and a line feed split the row, while the restoring readers refused it. The
// list now refuses it with their message; the rows before it stay printed, as with any entry found
// malformed part way through. The inspect and families reports print no path, yet refuse the same
// archive with the same message before their first line. (The why report and extract-file refuse
// such a path as an argument.) Regression: a NUL byte in a path ("a\u0000b" in a JSON manifest)
// went into the list row raw, and the three reports ended with exit 0, while verify and extract
// refused it.
TEST_F(HostilePaths, ListEndsItsReportAtAPathWithAControlByte) {
    using namespace std::string_literals;
    const PathCase cases[] = {
        {"line feed", "zz\nx=1", std::string(MSG_UNSAFE_PATH_CONTROL)},
        {"escape sequence", "zz\x1b[2Jx", std::string(MSG_UNSAFE_PATH_CONTROL)},
        {"delete", "zz\x7f.txt", std::string(MSG_UNSAFE_PATH_CONTROL)},
        {"NUL byte", "zz\0x"s, std::string(MSG_UNSAFE_PATH_NUL)},
    };
    for (const bool json : {true, false}) {
        SCOPED_TRACE(json ? "JSON manifest" : "bundle manifest");
        const auto write = [&](const std::string& path) {
            if (json)
                write_json_archive(work() / "a.vurn", path);
            else
                write_bundle_archive(work() / "a.vurn", path);
        };
        // The rows the list printed of the same archive naming a harmless path, up to that path.
        write("zz.txt");
        const ProgramRun sound = hostile::run_program({"--list", "a.vurn"}, work());
        ASSERT_EQ(sound.exit_code, 0) << sound.err;
        const std::size_t last_row = sound.out.rfind("zz.txt,");
        ASSERT_NE(last_row, std::string::npos) << sound.out;
        const std::string rows_before = sound.out.substr(0, last_row);
        ASSERT_TRUE(rows_before.starts_with("path,size,sha256,family,method\n")) << rows_before;
        // The bundle manifest lists the sound file first, so a row is printed before the refusal.
        if (!json) {
            ASSERT_NE(rows_before.find("\n" + GOOD_PATH + ","), std::string::npos) << rows_before;
        }

        for (const PathCase& c : cases) {
            SCOPED_TRACE(c.label);
            write(c.path);
            const ProgramRun list = hostile::run_program({"--list", "a.vurn"}, work());
            EXPECT_EQ(list.exit_code, 3) << list.err;
            EXPECT_EQ(hostile::single_error_message(list.err), c.message);
            EXPECT_EQ(list.out, rows_before);
            for (const std::vector<std::string>& command :
                 {std::vector<std::string>{"--inspect", "a.vurn"}, {"--inspect", "a.vurn", "--families"}}) {
                const ProgramRun report = hostile::run_program(command, work());
                EXPECT_EQ(report.exit_code, 3) << report.err;
                EXPECT_EQ(hostile::single_error_message(report.err), c.message);
                EXPECT_EQ(report.out, "");
            }
        }
    }
}

// One path of each rule family, for the commands that apply the same rules to other inputs.
std::vector<PathCase> representative_cases(const fs::path& outside) {
    std::vector<PathCase> chosen;
    for (const PathCase& c : hostile_path_cases(outside)) {
        const std::string label = c.label;
        if (label == "parent" || label == "absolute" || label == "reserved with extension" || label == "too long" ||
            label == "control character")
            chosen.push_back(c);
    }
    return chosen;
}

// Two entries with one path: refused while the archive is indexed, before any decode.
TEST_F(HostilePaths, DuplicatePathsAreRefusedByEveryReadingCommand) {
    write_json_archive(work() / "dup.vurn", GOOD_PATH);
    const std::string message = std::string(MSG_DUPLICATE_ARCHIVE_PATH) + GOOD_PATH;
    expect_refused({"--extract", "dup.vurn", "--output", "out"}, message);
    expect_refused({"--verify", "dup.vurn"}, message);
    expect_refused({"--verify", "dup.vurn", "--verify=safe"}, message);
    expect_refused({"--extract-file", "dup.vurn", "--path", GOOD_PATH, "--output", "got.bin"}, message);
}

// "b" and "b/c" each pass the rules but cannot both be written: refused before any write, and
// the no-write verify must not call the archive sound.
TEST_F(HostilePaths, AFileThatIsAlsoAFolderIsRefusedByEveryReadingCommand) {
    write_bundle_archive(work() / "nested.vurn", {{"a.txt", testing::bytes_of("A\n")},
                                                  {"b", testing::bytes_of("B\n")},
                                                  {"b/c", testing::bytes_of("C\n")}});
    const std::string message = std::string(MSG_TARGET_FILE_AND_FOLDER) + "b";
    expect_refused({"--extract", "nested.vurn", "--output", "out"}, message);
    expect_refused({"--verify", "nested.vurn"}, message);
    expect_refused({"--verify", "nested.vurn", "--verify=safe"}, message);
}

// An edit decodes the whole archive first; a hostile entry must stop it before the temporary or
// backup archive is made, leaving the archive's bytes as they were.
TEST_F(HostilePaths, EditCommandsRefuseAnArchiveHoldingAHostilePath) {
    write_file_from_string(work() / "new.txt", "new\n");
    for (const PathCase& c : representative_cases(outside())) {
        SCOPED_TRACE(c.label);
        write_bundle_archive(work() / "hostile.vurn", c.path);
        expect_refused({"--update-file", "hostile.vurn", "--path", "added.txt", "--input", "new.txt"}, c.message);
        expect_refused({"--delete-file", "hostile.vurn", "--path", GOOD_PATH}, c.message);
        expect_refused({"--rename-file", "hostile.vurn", "--path", GOOD_PATH, "--to", "moved.txt"}, c.message);
    }
}

// The edit commands' own path arguments follow the same rules, on a sound archive.
TEST_F(HostilePaths, EditCommandsRefuseHostilePathArguments) {
    write_bundle_archive(work() / "sound.vurn", {{GOOD_PATH, testing::bytes_of(GOOD_TEXT)}});
    write_file_from_string(work() / "new.txt", "new\n");
    write_file_from_string(work() / "updates.json",
                           R"({"updates":[{"path":"../up.txt","data_base64":"bmV3Cg=="}]})");
    for (const PathCase& c : representative_cases(outside())) {
        SCOPED_TRACE(c.label);
        expect_refused({"--update-file", "sound.vurn", "--path", c.path, "--input", "new.txt"}, c.message);
        expect_refused({"--rename-file", "sound.vurn", "--path", GOOD_PATH, "--to", c.path}, c.message);
        expect_refused({"--delete-file", "sound.vurn", "--path", c.path}, c.message);
    }
    expect_refused({"--update-files", "sound.vurn", "--input", "updates.json"},
                   std::string(MSG_UNSAFE_PATH_COMPONENT) + "../up.txt");
}

// The writers: a folder holding a name that the rules refuse is refused by each packer before
// anything is written, so no archive is made that no reader would restore.
TEST_F(HostilePaths, PackCommandsRefuseNamesTheRulesRefuseBeforeWriting) {
    const PathCase cases[] = {
        {"line feed", "a\nsha256=0000", std::string(MSG_UNSAFE_PATH_CONTROL)},
        {"tab", "tab\tname.txt", std::string(MSG_UNSAFE_PATH_CONTROL)},
        {"delete", "del\x7f.txt", std::string(MSG_UNSAFE_PATH_CONTROL)},
        {"escape in a folder name", "esc\x1b/x.txt", std::string(MSG_UNSAFE_PATH_CONTROL)},
        {"trailing dot", "trail.", std::string(MSG_UNSAFE_COMPONENT_TRAILING)},
        {"reserved", "CON.txt", std::string(MSG_UNSAFE_COMPONENT_RESERVED)},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path input = work() / "in";
        fs::remove_all(input);
        write_file_from_string(input / GOOD_PATH, GOOD_TEXT);
        write_file_from_string(input / c.path, VICTIM_TEXT);
        expect_refused({"--pack-folder", "in", "--archive", "packed.vurn"}, c.message);
        expect_refused({"--pack-folder", "in", "--archive", "packed.vurn", "--profile", "store"}, c.message);
        expect_refused({"--pack", "--input", "in", "--archive", "packed.vurn", "--variant", "greedy_event_local"},
                       c.message);
    }
}

// Regression companion: names that hold no control character, though their bytes lie in the C1
// range (continuation bytes of UTF-8 characters) or are no UTF-8 at all, pack and print as they
// stand, in the list rows and in extract-file's path= line. Regression: names holding C1 controls
// (U+0085 as UTF-8, Windows-1252 quotes 0x93 and 0x94 as raw bytes) could not be packed at all
// ("unsafe archive path: control character", naming no file); they are legal names where the format
// was made, so they pack, restore under the same bytes, and print escaped.
TEST_F(HostilePaths, NamesWithBytesAboveAsciiPackRestoreAndPrintEscapedOnlyWhereControl) {
    struct Name {
        std::string name;
        std::string printed;
    };
    const Name names[] = {
        {"\xc5\x91.txt", "\xc5\x91.txt"},
        {"euro\xe2\x82\xac/\xf0\x9f\x98\x80", "euro\xe2\x82\xac/\xf0\x9f\x98\x80"},
        {"latin1 caf\xe9", "latin1 caf\xe9"},
        {"next\xc2\x85line.txt", "next\\xc2\\x85line.txt"},
        {"\x93quoted\x94/x.txt", "\\x93quoted\\x94/x.txt"},
    };
    const fs::path input = work() / "in";
    for (const Name& n : names) write_file_from_string(input / n.name, GOOD_TEXT + n.name);
    const ProgramRun packed = hostile::run_program({"--pack-folder", "in", "--archive", "a.vurn"}, work());
    ASSERT_EQ(packed.exit_code, 0) << packed.err;
    const ProgramRun list = hostile::run_program({"--list", "a.vurn"}, work());
    ASSERT_EQ(list.exit_code, 0) << list.err;
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"--verify", "a.vurn", "--verify=safe"}, {"--inspect", "a.vurn"},
          {"--inspect", "a.vurn", "--families"}, {"--extract", "a.vurn", "--output", "restored"}}) {
        const ProgramRun run = hostile::run_program(command, work());
        EXPECT_EQ(run.exit_code, 0) << command[0] << ": " << run.err;
    }
    for (const Name& n : names) {
        SCOPED_TRACE(n.printed);
        EXPECT_NE(list.out.find("\n" + n.printed + ","), std::string::npos) << list.out;
        EXPECT_EQ(testing::read_text(work() / "restored" / n.name), GOOD_TEXT + n.name);
        const ProgramRun one =
            hostile::run_program({"--extract-file", "a.vurn", "--path", n.name, "--output", "one.bin"}, work());
        EXPECT_EQ(one.exit_code, 0) << one.err;
        EXPECT_NE(one.out.find("\npath=" + n.printed + "\n"), std::string::npos) << one.out;
    }
}

// Sound archives restored into an output folder that already holds links leading out of it: the
// targets are resolved through the links, so nothing is written through them, not even into a
// file the link names that does not exist yet.
TEST_F(HostilePaths, LinksInTheOutputFolderNeverLeadAWriteOutside) {
    struct LinkCase {
        const char* label;
        std::string link;         // inside out/
        fs::path destination;     // what the link names
        std::string entry;        // the archive path restored through it
    };
    const std::string outside_message(MSG_UNSAFE_OUTSIDE_OUTPUT_DIR);
    const LinkCase cases[] = {
        {"folder link", "link", outside(), "link/evil"},
        {"folder link, missing folders below", "link", outside(), "link/sub/evil"},
        {"file link to an existing file", "evil.txt", outside() / "sentinel.txt", "evil.txt"},
        {"file link to a file not yet there", "fresh.txt", outside() / "fresh.txt", "fresh.txt"},
        {"relative link to the parent", "up", "..", "up/evil"},
        {"link to a dangling link", "hop", "hop2", "hop/evil"},
    };
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path out = work() / "out";
        fs::create_directories(out);
        fs::create_symlink(c.destination, out / c.link);
        if (std::string(c.link) == "hop") fs::create_symlink(outside() / "made_by_hop", out / "hop2");
        write_bundle_archive(work() / "sound.vurn",
                             {{GOOD_PATH, testing::bytes_of(GOOD_TEXT)}, {c.entry, testing::bytes_of(VICTIM_TEXT)}});
        expect_refused({"--extract", "sound.vurn", "--output", "out"}, outside_message);
        fs::remove_all(out);
    }
}

// extract-file into a folder writes the entry's last name there; a link of that name leading out
// of the folder is refused the same way.
TEST_F(HostilePaths, ExtractFileIntoAFolderDoesNotFollowALinkOut) {
    const fs::path out = work() / "out";
    fs::create_directories(out);
    fs::create_symlink(outside() / "sentinel.txt", out / "evil.txt");
    write_bundle_archive(work() / "sound.vurn", {{"docs/evil.txt", testing::bytes_of(VICTIM_TEXT)}});
    expect_refused({"--extract-file", "sound.vurn", "--path", "docs/evil.txt", "--output", "out"},
                   std::string(MSG_UNSAFE_OUTSIDE_OUTPUT_DIR));
}

}  // namespace
}  // namespace vurn
