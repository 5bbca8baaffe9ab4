// Archives whose manifest is sound but for one printed text or one number, made with the format's
// own writers so that every digest agrees. Every command that reads an archive must refuse them in
// the archive-corruption class (exit code 2) with one error line naming the key, and no report may
// print a forged row or a number wrapped into range.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../test_support.hpp"
#include "format/bundle_manifest.hpp"
#include "format/container.hpp"
#include "format/file_io.hpp"
#include "format/json.hpp"
#include "hostile_support.hpp"
#include "planner/bundle_options.hpp"
#include "planner/bundle_packer.hpp"
#include "vurn/manifest.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using hostile::ProgramRun;

const std::string FORGED_FAMILY = "x\nforged=1,STORE,1,1,1\nzzz";
const std::string MEMBER = "docs/readme.txt";

// The commands that restore or verify the archive "a.vurn", and so read every file entry whole.
const std::vector<std::vector<std::string>> RESTORING_COMMANDS = {
    {"--verify", "a.vurn", "--verify=safe"},
    {"--verify", "a.vurn"},
    {"--extract", "a.vurn", "--output", "out"},
    {"--extract-file", "a.vurn", "--path", MEMBER, "--output", "one.bin"},
};

// Every command that reads "a.vurn".
std::vector<std::vector<std::string>> every_reading_command() {
    std::vector<std::vector<std::string>> commands = {
        {"--list", "a.vurn"},
        {"--inspect", "a.vurn"},
        {"--inspect", "a.vurn", "--families"},
        {"--inspect", "a.vurn", "--why", MEMBER},
    };
    commands.insert(commands.end(), RESTORING_COMMANDS.begin(), RESTORING_COMMANDS.end());
    return commands;
}

class HostileManifestValues : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path dataset = scratch_ / "dataset";
        write_file_from_string(dataset / MEMBER, "read me\n");
        write_file_from_string(dataset / "docs/notes.txt", "some notes\n");
        write_file_from_string(dataset / "data.csv", "a,b\n1,2\n");
        fs::create_directories(work());
        pack_p7b_archive_scheduled(dataset, packed(), make_pack_folder_options("auto-mixed"), "original", false,
                                   nullptr);
    }

    fs::path work() const { return scratch_ / "work"; }
    fs::path packed() const { return scratch_ / "packed.vurn"; }

    // The packed archive resealed with a JSON manifest after one change to its document.
    void write_json_archive(const fs::path& archive, const std::function<void(Json&)>& change) const {
        const LoadedArchive loaded = read_archive(packed());
        Json manifest = loaded.manifest;
        change(manifest);
        reseal_archive_with_json_manifest(loaded, archive, manifest);
    }

    // Each command fails with exactly this message and exit code 2, writing nothing. Returns what
    // each printed, for the callers that judge partial reports.
    std::vector<std::string> expect_refused(const std::vector<std::vector<std::string>>& commands,
                                            const std::string& message) {
        std::vector<std::string> printed;
        for (const std::vector<std::string>& command : commands) {
            SCOPED_TRACE(command[0] + (command.size() > 2 ? " " + command[2] : std::string()));
            const ProgramRun result = hostile::run_program(command, work());
            EXPECT_EQ(result.exit_code, 2) << result.err;
            EXPECT_EQ(hostile::single_error_message(result.err), message);
            EXPECT_FALSE(fs::exists(work() / "out"));
            EXPECT_FALSE(fs::exists(work() / "one.bin"));
            printed.push_back(result.out);
        }
        return printed;
    }

    testing::ScratchDir scratch_;
};

JsonObject& entry_of(Json& manifest, const std::string& path) {
    for (Json& entry : json_as_array(json_at(manifest, "file_table")))
        if (json_as_string(json_at(entry, "canonical_path")) == path) return json_as_object(entry);
    ADD_FAILURE() << "no entry " << path;
    return json_as_object(json_as_array(json_at(manifest, "file_table"))[0]);
}

// Regression: a family text with line feeds, resealed into the manifest, passed the safe verify
// and made the list and the families table print a forged row. Every text a report prints is now
// refused, when the manifest is read, by every command; nothing of the report is printed.
TEST_F(HostileManifestValues, PrintedTextsWithControlBytesAreRefusedByEveryReader) {
    const struct {
        const char* key;
        std::function<void(Json&)> change;
    } cases[] = {
        {"family", [](Json& m) { json_as_object(entry_of(m, MEMBER)["metadata_flags"])["family"] = FORGED_FAMILY; }},
        {"selected_family",
         [](Json& m) { json_as_object(entry_of(m, MEMBER)["metadata_flags"])["selected_family"] = FORGED_FAMILY; }},
        {"selection_reason",
         [](Json& m) { json_as_object(entry_of(m, MEMBER)["metadata_flags"])["selection_reason"] = "ok\r\nreason"; }},
        {"file_sha256", [](Json& m) { entry_of(m, MEMBER)["file_sha256"] = "00\n11"; }},
        {"method_id",
         [](Json& m) {
             json_as_object(json_as_array(json_at(m, "payload_stream_directory"))[0])["method_id"] = "STORE\n";
         }},
        {"manifest_encoding", [](Json& m) { json_as_object(m)["manifest_encoding"] = "json\nfile_count=0"; }},
        {"variant", [](Json& m) { json_as_object(m)["variant"] = "v\x7f"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        write_json_archive(work() / "a.vurn", c.change);
        for (const std::string& out :
             expect_refused(every_reading_command(), std::string("corrupt manifest text: ") + c.key))
            EXPECT_EQ(out, "");
    }
}

// The same forged family in the bundle manifest itself: its string table is rewritten in place
// (one byte of the family text made a line feed) and the container resealed around it.
TEST_F(HostileManifestValues, AForgedFamilyInABundleManifestIsRefusedByEveryReader) {
    const LoadedArchive loaded = read_archive(packed());
    Bytes manifest(loaded.manifest_bytes.begin(), loaded.manifest_bytes.end());
    const P7BManifest tables = read_p7b_tables(manifest);
    const std::string family(tables.selected_family(tables.files.front()));
    ASSERT_GE(family.size(), 2u);
    ASSERT_LT(family.size(), 128u);
    // The packed string: its one-byte length, then its bytes; found exactly once.
    Bytes packed_text{static_cast<std::uint8_t>(family.size())};
    packed_text.insert(packed_text.end(), family.begin(), family.end());
    const auto found = std::search(manifest.begin(), manifest.end(), packed_text.begin(), packed_text.end());
    ASSERT_NE(found, manifest.end());
    ASSERT_EQ(std::search(found + 1, manifest.end(), packed_text.begin(), packed_text.end()), manifest.end());
    found[2] = '\n';
    write_container(work() / "a.vurn", manifest, loaded.payload_bytes, loaded.sha256_original,
                    loaded.compression_plan_hash, MANIFEST_FLAG_P7B);
    for (const std::string& out : expect_refused(every_reading_command(), "corrupt manifest text: selected_family"))
        EXPECT_EQ(out, "");
}

// Regression: a size of 1e30 was listed as 9223372036854775808, and a stream id of 0.5 was read as
// stream 0 and failed later as a digest mismatch. A number read as an unsigned integer is now
// refused by name, by every command that reads it, when it is fractional, negative or beyond 2^64.
TEST_F(HostileManifestValues, NumbersBeyondTheirRangeAreRefusedByEveryReaderOfThem) {
    const std::vector<std::string> why = {"--inspect", "a.vurn", "--why", MEMBER};
    auto with = [](std::vector<std::vector<std::string>> commands, const std::vector<std::vector<std::string>>& more) {
        commands.insert(commands.end(), more.begin(), more.end());
        return commands;
    };
    // Size and stream id are read by the list, the families table and the why report too.
    const auto size_readers =
        with(RESTORING_COMMANDS, {{"--list", "a.vurn"}, {"--inspect", "a.vurn", "--families"}, why});
    const auto slice_readers = with(RESTORING_COMMANDS, {why});
    const struct {
        const char* key;
        Json value;
        const std::vector<std::vector<std::string>>& readers;
    } cases[] = {
        {"original_file_size", Json(1e30), size_readers},
        {"original_file_size", Json(-1), size_readers},
        {"bundle_payload_stream_id", Json(0.5), size_readers},
        {"bundle_offset", Json(-0.5), slice_readers},
        {"bundle_size", Json(2.75), slice_readers},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + json_serialize(c.value));
        write_json_archive(work() / "a.vurn", [&](Json& m) { entry_of(m, MEMBER)[c.key] = c.value; });
        for (const std::string& out : expect_refused(c.readers, std::string("corrupt manifest number: ") + c.key)) {
            EXPECT_EQ(out.find("9223372036854775808"), std::string::npos) << out;
            EXPECT_EQ(out.find(MEMBER + ","), std::string::npos) << "the damaged file was listed: " << out;
        }
    }
    // The plain inspect report reads none of these numbers and still describes the archive.
    const ProgramRun inspect = hostile::run_program({"--inspect", "a.vurn"}, work());
    EXPECT_EQ(inspect.exit_code, 0) << inspect.err;
}

}  // namespace
}  // namespace vurn
