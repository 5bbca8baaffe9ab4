// The container refactor gate: five archives of five manifest encodings and the two damaged copies
// in process, the rows that a missing, empty or absent archive fails, and the container and
// future-version refusals of the damaged and v99 archives through the reading commands.
#include "format/text_fields.hpp"
#include "studies/p18r_container.hpp"

#include <gtest/gtest.h>

#include "../format/archive_fixtures.hpp"
#include "format/bundle_manifest.hpp"
#include "planner/oracle_plan_packer.hpp"
#include "refactor_gate_fixtures.hpp"
#include "studies/p17r_path_safety.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using namespace testing;

constexpr std::string_view ARCHIVE_NOTE = "container_read_dispatch_validation";

// The five archives where the release candidate and the metadata-writer study leave them, and the
// passed P17R outputs.
struct FiveArchives {
    ScratchDir scratch;
    fs::path out = scratch / "out";
    std::vector<fs::path> archives;

    FiveArchives() {
        write_passed_study(out, P17R_SUMMARY_NAME, {P17R_MATRIX_NAME});
        const fs::path project = write_small_project(scratch / "project");
        const fs::path compact = golden_archive_path(out, GOLDEN_COMPACT_V1_NAME);
        fs::create_directories(compact.parent_path());
        pack_checkpointed_with_oracle_plan(FIXTURE_PATH, compact, FROZEN_PLAN_PATH, "compact", VerifyMode::Off, false,
                                           false);
        const fs::path bundle_v2 = golden_archive_path(out, GOLDEN_P7B_BUNDLE_V2_NAME);
        pack_folder_into(project, bundle_v2, "small-files");
        const fs::path p9_v3 = write_golden_p9(scratch.path(), out);
        DatasetFiles noise;
        for (std::uint32_t i = 0; i < 5; ++i)
            noise.emplace("negative/asset_" + std::to_string(i) + ".jpg", random_bytes(2000 + i, 40 + i));
        write_tree(scratch / "negative", noise);
        const fs::path negative = golden_archive_path(out, GOLDEN_NEGATIVE_GUARDED_NAME);
        pack_folder_into(scratch / "negative", negative, "auto-mixed");
        const fs::path p9_v4 = out / P17A_EXPERIMENTAL_P9_V4_ARCHIVE;
        pack_folder_into(project, p9_v4, "auto-mixed", true);
        archives = {compact, bundle_v2, p9_v3, negative, p9_v4};
    }
};

std::string archive_row(const fs::path& archive, bool ok) {
    const std::string flag = ok ? "true" : "false";
    return archive.stem().string() + "," + archive.generic_string() + "," + flag + ",true,true," + flag + ",false," +
           flag + "," + std::string(ARCHIVE_NOTE);
}

std::string corruption_row(const fs::path& out, std::string_view case_id) {
    return std::string(case_id) + "," + (out / P18R_CORRUPT_DIR / (std::string(case_id) + ".vurn")).generic_string() +
           ",false,false,false,false,true,true,expected_clean_corruption_failure";
}

TEST(P18rContainer, FiveEncodingsReadAndBothDamagedCopiesAreRefused) {
    FiveArchives set;
    // One archive of each manifest encoding: compact (flags 1) and the bundle versions 2, 3, 3, 4.
    const std::vector<std::uint8_t> versions = {0, 2, 3, 3, 4};
    for (std::size_t i = 1; i < set.archives.size(); ++i)
        EXPECT_EQ(read_archive(set.archives[i]).manifest_bytes.data()[8], versions[i]) << set.archives[i];

    // A link planted where a damaged copy goes is replaced, never written through.
    write_file_from_string(set.scratch / "victim.vurn", "untouched");
    fs::create_directories(set.out / P18R_CORRUPT_DIR);
    fs::create_symlink(set.scratch / "victim.vurn", set.out / P18R_CORRUPT_DIR / "corrupt_header.vurn");

    const std::vector<std::string> printed = run_capturing([&] { run_p18r_container_refactor(set.out); });
    EXPECT_EQ(printed, (std::vector<std::string>{"p18r_container_refactor_ok=true",
                                                 "matrix=" + (set.out / P18R_MATRIX_NAME).generic_string(),
                                                 "summary=" + (set.out / P18R_SUMMARY_NAME).generic_string()}));
    std::vector<std::string> expected = {std::string(P18R_MATRIX_HEADER)};
    for (const fs::path& archive : set.archives) expected.push_back(archive_row(archive, true));
    expected.push_back(corruption_row(set.out, "corrupt_header"));
    expected.push_back(corruption_row(set.out, "truncated_payload"));
    EXPECT_EQ(matrix_lines(set.out / P18R_MATRIX_NAME), expected);

    const Bytes golden = read_file_bytes(set.archives[2]);
    EXPECT_EQ(read_text(set.scratch / "victim.vurn"), "untouched");
    EXPECT_FALSE(fs::is_symlink(set.out / P18R_CORRUPT_DIR / "corrupt_header.vurn"));
    const Bytes header = read_file_bytes(set.out / P18R_CORRUPT_DIR / "corrupt_header.vurn");
    ASSERT_EQ(header.size(), golden.size());
    EXPECT_EQ(header[0], golden[0] ^ 0x55);
    EXPECT_EQ(read_file_bytes(set.out / P18R_CORRUPT_DIR / "truncated_payload.vurn").size(), golden.size() - 32);
    for (const fs::path& archive : set.archives)
        EXPECT_FALSE(folder_names(set.out / P18R_EXTRACT_DIR / archive.stem()).empty()) << archive;
    EXPECT_TRUE(contains(read_text(set.out / P18R_SUMMARY_NAME), "Status: `passed`\n"));
}

// One archive out of place at a time: its row fails, the others stay true, the gate fails after
// writing the summary. Without the golden p9-v3 archive no damaged copy is made.
TEST(P18rContainer, AMissingOrEmptyArchiveFailsItsRow) {
    struct Case {
        const char* label;
        std::size_t archive;
        bool empty_instead;  // replaced by an archive of no files, else removed
    };
    for (const Case& c : {Case{"no P17A archive", 4, false}, Case{"empty file table", 3, true},
                          Case{"no golden p9-v3 archive", 2, false}}) {
        SCOPED_TRACE(c.label);
        FiveArchives set;
        fs::remove(set.archives[c.archive]);
        if (c.empty_instead) ArchiveBuilder().write(set.archives[c.archive]);
        EXPECT_EQ(failure_of([&] { run_capturing([&] { run_p18r_container_refactor(set.out); }); }), MSG_P18R_FAILED);
        const std::vector<std::string> lines = matrix_lines(set.out / P18R_MATRIX_NAME);
        for (std::size_t i = 0; i < set.archives.size(); ++i)
            EXPECT_EQ(lines[1 + i], archive_row(set.archives[i], i != c.archive));
        EXPECT_EQ(lines.size(), c.archive == 2 ? 6u : 8u);
        EXPECT_EQ(fs::exists(set.out / P18R_CORRUPT_DIR), c.archive != 2);
        EXPECT_TRUE(contains(read_text(set.out / P18R_SUMMARY_NAME), "Status: `failed`\n"));
    }
}

// What the reading commands say to the damaged copies and to an archive of a future manifest
// version: a changed first byte and a cut footer are corruption (exit 2), version 99 is an
// unsupported format (exit 4) for every command that reads it.
TEST(P18rContainer, DamagedAndFutureVersionArchivesThroughTheCommands) {
    ScratchDir scratch;
    const fs::path golden = write_golden_p9(scratch.path(), scratch / "out");
    const Bytes bytes = read_file_bytes(golden);
    Bytes first_byte = bytes;
    first_byte[0] = static_cast<std::uint8_t>(first_byte[0] ^ 0x55);
    write_binary_file(scratch / "corrupt_header.vurn", first_byte);
    write_binary_file(scratch / "truncated_payload.vurn", Bytes(bytes.begin(), bytes.end() - 32));
    const LoadedArchive loaded = read_archive(golden);
    Bytes manifest(loaded.manifest_bytes.begin(), loaded.manifest_bytes.end());
    ASSERT_EQ(manifest[8], P7B_VERSION_AUTO_MIXED);  // the version varint right after the magic
    manifest[8] = 99;
    const Bytes payload(loaded.payload_bytes.begin(), loaded.payload_bytes.end());
    write_container(scratch / "v99.vurn", manifest, payload, loaded.sha256_original, loaded.compression_plan_hash,
                    MANIFEST_FLAG_P7B);

    struct Case {
        std::vector<std::string> command;
        int exit_code;
        std::string message;
    };
    const std::string future(MSG_P7B_UNSUPPORTED_VERSION);
    const std::vector<Case> cases = {
        {{"--verify", "corrupt_header.vurn"}, 2, MSG_BAD_VURN_MAGIC},
        {{"--verify", "truncated_payload.vurn"}, 2, MSG_TRUNCATED_ARCHIVE_BODY},
        {{"--list", "v99.vurn"}, 4, future},
        {{"--inspect", "v99.vurn"}, 4, future},
        {{"--verify", "v99.vurn"}, 4, future},
        {{"--verify", "v99.vurn", "--verify=safe"}, 4, future},
        {{"--extract", "v99.vurn", "--output", "restored"}, 4, future},
        {{"--extract-file", "v99.vurn", "--path", "docs/page0.md", "--output", "one.md"}, 4, future},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command[0] + " " + c.command[1]);
        const ProgramRun run = run_native(scratch, c.command, scratch.path());
        EXPECT_EQ(run.exit_code, c.exit_code);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "error=" + c.message + "\n");
    }
    EXPECT_FALSE(fs::exists(scratch / "restored"));
    EXPECT_FALSE(fs::exists(scratch / "one.md"));
}

}  // namespace
}  // namespace vurn
