// Archives whose manifest is sound but for one printed text or one number, made with the format's
// own writers so that every digest agrees. Every command that reads an archive must refuse them in
// the archive-corruption class (exit code 2) with one error line naming the key, and no report may
// print a forged row or a number wrapped into range.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../test_support.hpp"
#include "format/bundle_manifest.hpp"
#include "format/container.hpp"
#include "platform/file_io.hpp"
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

// The records of a CSV text as a reader of the common format takes them: a field in double quotes
// may hold commas, line ends and doubled quotes; a record ends at a line feed outside quotes.
std::vector<std::vector<std::string>> parse_csv(const std::string& text) {
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> record;
    std::string field;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c != '"') {
                field.push_back(c);
            } else if (i + 1 < text.size() && text[i + 1] == '"') {
                field.push_back('"');
                ++i;
            } else {
                quoted = false;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            record.push_back(field);
            field.clear();
        } else if (c == '\n') {
            record.push_back(field);
            field.clear();
            records.push_back(record);
            record.clear();
        } else {
            field.push_back(c);
        }
    }
    EXPECT_FALSE(quoted) << "a quoted field runs to the end: " << text;
    EXPECT_TRUE(field.empty() && record.empty()) << "the last record has no line feed: " << text;
    return records;
}

// The records of a report after its key=value lines (the families table follows them).
std::vector<std::vector<std::string>> csv_table_of(const std::string& report, const std::string& header) {
    const std::size_t start = report.find(header + "\n");
    EXPECT_NE(start, std::string::npos) << report;
    return start == std::string::npos ? std::vector<std::vector<std::string>>{} : parse_csv(report.substr(start));
}

// Regression: the families '"' and 'q"' (no control byte, so no text check refuses them) were printed
// unquoted, and a CSV reader took the row of the file between them into one field: three files, two
// rows. A comma in a family shifted the columns. Every text field of both CSV reports is now quoted
// when it needs it, so each file is one row of five fields and each family reads back as stored.
TEST_F(HostileManifestValues, FamilyAndMethodTextsReadBackFromBothCsvReports) {
    const struct {
        const char* label;
        std::string first_family;   // of data.csv
        std::string last_family;    // of docs/readme.txt
        std::string method;         // of the stream that holds the docs
    } cases[] = {
        {"quotes", "\"", "q\"", ""},
        {"comma", "a,b", "x\",\"y", ""},
        {"method text", "plain", "plain", "ST\"ORE,x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        write_json_archive(work() / "a.vurn", [&](Json& m) {
            json_as_object(entry_of(m, "data.csv")["metadata_flags"])["selected_family"] = c.first_family;
            json_as_object(entry_of(m, MEMBER)["metadata_flags"])["selected_family"] = c.last_family;
            if (c.method.empty()) return;
            const std::uint64_t stream = json_as_u64(entry_of(m, MEMBER)["bundle_payload_stream_id"]);
            for (Json& entry : json_as_array(json_at(m, "payload_stream_directory")))
                if (json_as_u64(json_at(entry, "payload_stream_id")) == stream)
                    json_as_object(entry)["method_id"] = c.method;
        });
        const ProgramRun list = hostile::run_program({"--list", "a.vurn"}, work());
        ASSERT_EQ(list.exit_code, 0) << list.err;
        const auto rows = parse_csv(list.out);
        ASSERT_EQ(rows.size(), 4u) << list.out;
        std::map<std::string, std::vector<std::string>> row_of;
        for (const auto& row : rows) {
            ASSERT_EQ(row.size(), 5u) << list.out;
            row_of[row[0]] = row;
        }
        ASSERT_EQ(row_of.size(), 4u) << list.out;
        EXPECT_EQ(row_of["data.csv"][3], c.first_family);
        EXPECT_EQ(row_of["docs/notes.txt"][1], "11");
        EXPECT_EQ(row_of[MEMBER][3], c.last_family);
        if (!c.method.empty()) {
            EXPECT_EQ(row_of[MEMBER][4], c.method);
        }

        const ProgramRun families = hostile::run_program({"--inspect", "a.vurn", "--families"}, work());
        ASSERT_EQ(families.exit_code, 0) << families.err;
        const auto table = csv_table_of(families.out, "family,method,file_count,input_bytes,payload_bytes");
        std::vector<std::string> names;
        std::uint64_t files = 0;
        for (std::size_t i = 1; i < table.size(); ++i) {
            ASSERT_EQ(table[i].size(), 5u) << families.out;
            names.push_back(table[i][0]);
            files += std::stoull(table[i][2]);
            if (!c.method.empty() && table[i][0] == c.last_family) {
                EXPECT_NE(table[i][1].find(c.method), std::string::npos) << families.out;
            }
        }
        EXPECT_EQ(files, 3u) << families.out;
        EXPECT_NE(std::find(names.begin(), names.end(), c.first_family), names.end()) << families.out;
        EXPECT_NE(std::find(names.begin(), names.end(), c.last_family), names.end()) << families.out;
    }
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
