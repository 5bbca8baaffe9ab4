// Oracle-plan packer: archives packed from a plan of the checkpointed planner restore the folder
// byte for byte in every manifest and verify mode; the phase-2A reports and printed lines; and
// hostile plans that must fail before any archive is written.
#include "format/text_fields.hpp"
#include "planner/oracle_plan_packer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <set>

#include "format/archive_decoders.hpp"
#include "format/archive_paths.hpp"
#include "format/container.hpp"
#include "platform/file_io.hpp"
#include "format/json.hpp"
#include "format/payload_methods.hpp"
#include "format/sha256.hpp"
#include "packer_test_support.hpp"
#include "planner/oracle_plan_checks.hpp"
#include "planner/support_cut_plan.hpp"
#include "vurn/manifest.hpp"

namespace vurn {
namespace {

using namespace vurn::test;

// A small tree that gives the planner clusters (drifted copies of one text chunk), plain chunks of
// several kinds, a file of exactly one chunk, a short tail chunk and an empty file.
void write_fixture(const fs::path& dataset) {
    // With chunks of 4096 bytes this text fills one chunk exactly, and the drifted copies line up
    // with it position by position, which is what makes them candidates for deltas.
    const Bytes base = letters(4096, 7);
    write_bytes(dataset / "docs/a.txt", base);
    write_bytes(dataset / "docs/b.txt", drifted(base, 3, 997));
    write_bytes(dataset / "docs/nested/c.txt", drifted(base, 11, 1499));
    Bytes long_text = letters(9000, 8);
    // 9000 bytes are two chunks of 4096 and a tail of 808, so slices that end in the middle of a
    // chunk are covered too.
    write_bytes(dataset / "logs/long.log", long_text);
    write_bytes(dataset / "bin/random.bin", random_bytes(5000, 9));
    write_bytes(dataset / "bin/zeros.bin", Bytes(4096, 0));
    write_bytes(dataset / "empty.txt", Bytes{});
    // Twelve bytes, the smallest file with contents. The test for a changed dataset later flips
    // one bit in it.
    write_bytes(dataset / "top.csv", text_bytes("1,2\n3,4\n5,6\n"));
}

// Gives each test its own folder with the dataset, the plan file made from it and the parsed plan.
// The dataset must exist before the plan is written, and the plan before it is loaded, so the
// order of the constructor's statements matters.
class OraclePackTest : public ::testing::Test {
protected:
    OraclePackTest() : temp_("oracle_pack") {
        dataset_ = temp_.root() / "dataset";
        plan_path_ = temp_.root() / "plan" / "support_cut_plan.json";
        write_fixture(dataset_);
        write_support_cut_plan(dataset_, plan_path_, "original", 1);
        plan_ = load_json_file(plan_path_);
    }

    // Writes the plan after `edit` changed it and returns the path of the copy.
    fs::path edited_plan(const std::function<void(Json&)>& edit) {
        // The edit works on a copy, so plan_ keeps the planner's values and one test can derive
        // several broken plans from it.
        Json plan = plan_;
        edit(plan);
        // The name is the same for each call, so a new edit overwrites the plan of the one before.
        // Use a returned path before asking for the next.
        const fs::path path = temp_.root() / "plan" / "edited_plan.json";
        write_text_file(path, json_serialize(plan));
        return path;
    }

    // Returns a reference into the plan it is given, so assignments through it change that plan.
    // Pass the plan received by the edit, not plan_, when changing rows.
    JsonArray& rows(Json& plan, const std::string& table) { return json_as_array(json_at(plan, table)); }

    PackTempFolder temp_;
    fs::path dataset_;
    fs::path plan_path_;
    Json plan_;
};

// Checks the fixture and not the packer: if the planner stopped choosing deltas or a variety of
// methods for this tree, the restore tests below would still pass while covering much less.
TEST_F(OraclePackTest, FixturePlanUsesDeltasAndSeveralMethods) {
    std::set<std::string> methods;
    for (const Json& row : json_as_array(json_at(plan_, "chunk_plan"))) methods.insert(json_as_string(json_at(row, "method")));
    EXPECT_TRUE(methods.count(std::string(PAYLOAD_METHOD_DELTA_BASE_RESIDUAL)));
    EXPECT_GE(methods.size(), 3u);
}

TEST_F(OraclePackTest, EveryManifestAndVerifyModeRestoresTheFolder) {
    const DatasetFiles original = read_dataset(dataset_);
    // The expected digest and plan hash come from the plan, so the packer has to reproduce the
    // planner's values and not merely agree with itself.
    const std::string digest = json_as_string(json_at(plan_, "original_sha256"));
    const std::string plan_hash = json_as_string(json_at(json_at(plan_, "canonical_archive"), "compression_plan_hash"));
    const VerifyMode modes[] = {VerifyMode::Off, VerifyMode::ChecksumsOnly, VerifyMode::FullNoWrite, VerifyMode::Full};
    std::map<std::string, std::set<std::string>> archive_hashes;  // by manifest mode
    // The loop variable is a std::string, not a pointer to a literal, because the lines below join
    // it with + to other text.
    for (const std::string manifest_mode : {"json", "compact", "binary"}) {
        for (const VerifyMode mode : modes) {
            SCOPED_TRACE(manifest_mode + " / " + verify_mode_name(mode));
            // Each of the twelve combinations packs into a folder of its own. The checks for
            // absent folders and reports would otherwise see what an earlier run left.
            const fs::path folder = temp_.root() / ("out_" + manifest_mode + "_" + verify_mode_name(mode));
            const fs::path archive = folder / "packed.vurn";
            const CheckpointedPackResult result =
                pack_checkpointed_with_oracle_plan(dataset_, archive, plan_path_, manifest_mode, mode, false, false);

            EXPECT_EQ(result.archive_path, archive);
            EXPECT_EQ(result.decoded_sha256, digest);
            EXPECT_EQ(result.semantic_plan_hash, plan_hash);
            const Bytes image = read_file_bytes(archive);
            EXPECT_EQ(result.container_bytes_hash, sha256_hex_bytes(image));
            archive_hashes[manifest_mode].insert(result.container_bytes_hash);
            EXPECT_EQ(result.total_archive_bytes, image.size());
            // Payload, manifest and the fixed MIN_ARCHIVE_SIZE must account for the whole file, in
            // the compact form as well as in JSON.
            EXPECT_EQ(result.payload_bytes + result.manifest_bytes + MIN_ARCHIVE_SIZE, image.size());
            EXPECT_EQ(result.support_count, json_as_array(json_at(plan_, "support_cut_table")).size());
            EXPECT_EQ(result.checkpoint_count, json_as_array(json_at(plan_, "checkpoint_table")).size());

            const LoadedArchive loaded = read_archive(archive);
            EXPECT_EQ(loaded.compression_plan_hash, plan_hash);
            // An assertion that ends the test, because the next check reads the first byte.
            ASSERT_FALSE(loaded.manifest_bytes.empty());
            const bool compact = manifest_mode != "json";
            // A JSON manifest starts with an opening brace and the compact form must not, so the
            // first byte shows which one was really written.
            EXPECT_EQ(loaded.manifest_bytes[0] == '{', !compact);
            EXPECT_EQ(json_as_string(json_at(loaded.manifest, "variant")), "checkpointed_qdx");

            const fs::path restored = folder / "restored";
            std::string restored_digest;
            // Restores from the archive alone, in all verify modes, so the runs with verification
            // off are checked just as strictly.
            extract_archive_to_dir(archive, restored, &restored_digest);
            EXPECT_EQ(restored_digest, digest);
            EXPECT_EQ(read_dataset(restored), original);

            // Only the full mode leaves a folder behind; the no-write mode creates none.
            EXPECT_FALSE(fs::exists(folder / PACK_VERIFY_NO_WRITE_FOLDER));
            EXPECT_EQ(fs::exists(folder / PACK_VERIFY_DECODED_FOLDER), mode == VerifyMode::Full);
            if (mode == VerifyMode::Full) {
                EXPECT_EQ(read_dataset(folder / PACK_VERIFY_DECODED_FOLDER), original);
            }
            // The report flag is false in this test, so not even a full verify may leave the
            // matrix file.
            EXPECT_FALSE(fs::exists(folder / PHASE2A_MATRIX_FILE));
        }
    }
    // The verify mode never changes the archive, and "binary" is the compact manifest by another name.
    EXPECT_EQ(archive_hashes["json"].size(), 1u);
    EXPECT_EQ(archive_hashes["compact"].size(), 1u);
    EXPECT_EQ(archive_hashes["compact"], archive_hashes["binary"]);
    EXPECT_NE(archive_hashes["compact"], archive_hashes["json"]);
}

// Regression: the verify folder was removed and then restored into by name, so a link planted at
// its name led the restore into the link's target, and the copy was readable by everyone.
TEST_F(OraclePackTest, FullVerifyNeverWritesThroughALinkAtItsFolderAndKeepsTheCopyPrivate) {
    const fs::path archive = temp_.root() / "out" / "a.vurn";
    const fs::path victim = temp_.root() / "victim";
    write_bytes(victim / "keep.txt", text_bytes("mine"));
    // The output folder normally comes from the packer, but here it must exist earlier so that the
    // link can be placed in it.
    fs::create_directories(temp_.root() / "out");
    fs::create_directory_symlink(victim, temp_.root() / "out" / PACK_VERIFY_DECODED_FOLDER);
    pack_checkpointed_with_oracle_plan(dataset_, archive, plan_path_, "json", VerifyMode::Full, false, false);
    const fs::path folder = temp_.root() / "out" / PACK_VERIFY_DECODED_FOLDER;
    // Ends the test if the link is still there, since the checks that follow would read and judge
    // the link's target.
    ASSERT_FALSE(fs::is_symlink(folder));
    EXPECT_EQ(read_dataset(folder), read_dataset(dataset_));
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
    EXPECT_EQ(read_dataset(victim), (DatasetFiles{{"keep.txt", text_bytes("mine")}}));
}

TEST_F(OraclePackTest, FullVerifyReplacesAnEarlierRestoreFolder) {
    const fs::path archive = temp_.root() / "out" / "a.vurn";
    // A file that is not in the dataset: a restore that merely wrote over the old folder would
    // keep it, and the comparison below would find one entry too many.
    write_bytes(temp_.root() / "out" / PACK_VERIFY_DECODED_FOLDER / "stale.txt", text_bytes("old"));
    pack_checkpointed_with_oracle_plan(dataset_, archive, plan_path_, "json", VerifyMode::Full, false, false);
    EXPECT_EQ(read_dataset(temp_.root() / "out" / PACK_VERIFY_DECODED_FOLDER), read_dataset(dataset_));
}

TEST_F(OraclePackTest, ReportsAndPrintedLines) {
    const fs::path archive = temp_.root() / "out" / "report.vurn";
    CheckpointedPackPerf perf = init_checkpointed_pack_perf();
    ::testing::internal::CaptureStdout();
    // The first flag asks for the report files and the second for the printed lines. The manifest
    // mode is deliberately compact here, so that it differs from the json the report row is
    // expected to show.
    const CheckpointedPackResult result = pack_checkpointed_with_oracle_plan(
        dataset_, archive, plan_path_, "compact", VerifyMode::FullNoWrite, true, true, &perf);
    const std::string printed = ::testing::internal::GetCapturedStdout();

    // Joined in the order of the last numeric columns of the matrix: payload, manifest, total,
    // supports, checkpoints.
    const std::string counts = std::to_string(result.payload_bytes) + "," + std::to_string(result.manifest_bytes) +
                               "," + std::to_string(result.total_archive_bytes) + "," +
                               std::to_string(result.support_count) + "," + std::to_string(result.checkpoint_count);
    // Compares the complete output, so an added, missing or reordered line fails. Paths are
    // printed in their generic form, with forward slashes on every platform.
    EXPECT_EQ(printed, "pack_ok=true\nverify_mode=full-no-write\narchive=" + archive.generic_string() +
                           "\ndecoded_sha256=" + result.decoded_sha256 + "\nsemantic_plan_hash=" +
                           result.semantic_plan_hash + "\ncontainer_bytes_hash=" + result.container_bytes_hash +
                           "\npayload_bytes=" + std::to_string(result.payload_bytes) +
                           "\nmanifest_bytes=" + std::to_string(result.manifest_bytes) + "\n");

    // The row says json and original whatever the run's manifest mode and schedule were.
    EXPECT_EQ(read_text(temp_.root() / "out" / PHASE2A_MATRIX_FILE),
              "run_id,variant,schedule,manifest_mode,archive_path,decoded_sha256,semantic_plan_hash,"
              "container_bytes_hash,payload_bytes,manifest_bytes,total_archive_bytes,support_count,"
              "checkpoint_count,decoded_ok,plan_matches_reference\n"
              "native_vurn_phase2a_checkpointed_original,checkpointed_qdx,original,json," +
                  archive.generic_string() + "," + result.decoded_sha256 + "," + result.semantic_plan_hash + "," +
                  result.container_bytes_hash + "," + counts + ",true,false\n");
    const std::string summary = read_text(temp_.root() / "out" / PHASE2A_SUMMARY_FILE);
    // rfind with start position 0 can match only at the beginning, so this tests for a prefix. The
    // text after "Status: " is left open.
    EXPECT_EQ(summary.rfind("# Native VURN Phase 2A Packer Parity\n\nStatus: ", 0), 0u);
    EXPECT_NE(summary.find("```text\narchive=" + archive.generic_string() + "\n"), std::string::npos);
    EXPECT_NE(summary.find("checkpoint_count=" + std::to_string(result.checkpoint_count) + "\n```\n\n"),
              std::string::npos);
    EXPECT_NE(summary.find("\nInterpretation: phase 2A is a parity milestone only. It does not add AVX2 planning, "
                           "binary manifest compaction, schedule QA, or ZIP superiority claims.\n"),
              std::string::npos);

    EXPECT_GT(perf.total_ms, 0.0);
    // The total must cover setup, encoding and verification together, which also means that these
    // three timings may not count the same time twice.
    EXPECT_GE(perf.total_ms, perf.setup_ms + perf.payload_encode_ms + perf.verify_ms);
}

// A bare file name has an empty parent path. The packer has to take that as the current folder for
// the archive, the reports and the verify copy.
TEST(OraclePackReports, ArchiveWithoutFolderPartWritesIntoTheCurrentFolder) {
    PackTempFolder temp("oracle_cwd");
    const fs::path dataset = temp.root() / "dataset";
    write_bytes(dataset / "one.txt", letters(5000, 3));
    write_support_cut_plan(dataset, temp.root() / "plan.json", "original", 1);
    const fs::path work = temp.root() / "work";
    fs::create_directories(work);
    const fs::path previous = fs::current_path();
    fs::current_path(work);
    // The current folder belongs to the whole process, so it has to be restored even when the pack
    // fails. error_of turns a failure into text, which lets the next line run before anything is
    // asserted.
    const std::string error = error_of([&] {
        pack_checkpointed_with_oracle_plan(dataset, fs::path("out.vurn"), temp.root() / "plan.json", "json", VerifyMode::Full,
                                           true, false);
    });
    fs::current_path(previous);
    EXPECT_EQ(error, "");
    // The exact listing also proves that no temporary file is left beside the four expected names.
    EXPECT_EQ(folder_names(work), (std::vector<std::string>{"native_vurn_phase2a_pack_matrix.csv",
                                                            "native_vurn_phase2a_summary.md",
                                                            "nova_pack_verify_decoded", "out.vurn"}));
}

// Every case must fail with its message before anything lands beside the archive.
TEST_F(OraclePackTest, HostilePlansFailBeforeAnyArchiveIsWritten) {
    const std::string first_path = json_as_string(json_at(rows(plan_, "probe_summary")[0], "path"));
    // One broken plan: an edit of the valid plan, the manifest mode to pack with and the message
    // it must fail with. Each edit breaks one rule, so the message shows which check caught it.
    struct Case {
        std::string name;
        std::function<void(Json&)> edit;
        std::string manifest_mode;
        std::string expected;  // exact message, or a prefix when it ends in "..."
    };
    const std::vector<Case> cases = {
        {"unknown method", [&](Json& p) { json_at(rows(p, "chunk_plan")[0], "method") = Json("BYTEPLANE2_RANGE"); },
         "json", "unsupported pack method: BYTEPLANE2_RANGE"},
        {"delta without base",
         [&](Json& p) {
             json_at(rows(p, "chunk_plan")[0], "method") = Json("DELTA_BASE_RESIDUAL");
             // Clears the base as well, because the planner may already have given this row one.
             json_at(rows(p, "chunk_plan")[0], "base_chunk_id") = Json(nullptr);
         },
         "json", "delta chunk missing base id"},
        {"duplicate stream id",
         [&](Json& p) { json_at(rows(p, "chunk_plan")[1], "payload_stream_id") = json_at(rows(p, "chunk_plan")[0], "payload_stream_id"); },
         "json", "oracle plan requires each payload stream id once: ..."},
        {"stream id equal to the row count",
         [&](Json& p) { json_at(rows(p, "chunk_plan")[2], "payload_stream_id") = Json(rows(p, "chunk_plan").size()); },
         "json", "payload stream id outside vector"},
        {"short plan hash",
         [&](Json& p) { json_at(json_at(p, "canonical_archive"), "compression_plan_hash") = Json("abc123"); }, "json",
         std::string(MSG_ORACLE_PLAN_HASH_NOT_HEX64)},
        {"upper-case plan hash",
         [&](Json& p) {
             Json& hash = json_at(json_at(p, "canonical_archive"), "compression_plan_hash");
             std::string text = json_as_string(hash);
             // Keeps the length and the hex digits and changes only the case, so nothing but the
             // lower-case rule can refuse it. The cast to unsigned char is needed because toupper
             // is undefined for negative values.
             for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             hash = Json(text);
         },
         "json", std::string(MSG_ORACLE_PLAN_HASH_NOT_HEX64)},
        {"missing plan hash",
         [&](Json& p) { json_as_object(json_at(p, "canonical_archive")).erase("compression_plan_hash"); }, "json",
         std::string(MSG_INVALID_MAP_KEY)},
        {"negative size", [&](Json& p) { json_at(rows(p, "probe_summary")[0], "size") = Json(-1); }, "json",
         oracle_plan_not_integer_message("probe_summary[0].size")},
        {"fractional offset", [&](Json& p) { json_at(rows(p, "probe_summary")[1], "offset") = Json(0.5); }, "json",
         oracle_plan_not_integer_message("probe_summary[1].offset")},
        {"size beyond 2^64", [&](Json& p) { json_at(rows(p, "file_table")[0], "size") = Json(1e20); }, "json",
         oracle_plan_not_integer_message("file_table[0].size")},
        {"negative chunk id in a file row",
         [&](Json& p) { json_at(rows(p, "file_table")[0], "chunk_ids") = Json(JsonArray{Json(-3)}); }, "json",
         oracle_plan_not_integer_message("file_table[0].chunk_ids[0]")},
        {"negative base id",
         [&](Json& p) { json_at(rows(p, "chunk_plan")[0], "base_chunk_id") = Json(-1); }, "json",
         oracle_plan_not_integer_message("chunk_plan[0].base_chunk_id")},
        {"negative checkpoint member",
         [&](Json& p) { json_at(rows(p, "checkpoint_table")[0], "member_chunk_ids") = Json(JsonArray{Json(-1)}); },
         "compact", oracle_plan_not_integer_message("checkpoint_table[0].member_chunk_ids[0]")},
        {"line break in a file family",
         [&](Json& p) { json_at(json_at(rows(p, "file_table")[0], "metadata_flags"), "family") = Json("binary\nforged=1"); },
         "json", std::string(MSG_ORACLE_PLAN_CONTROL_TEXT) + "file_table[0].metadata_flags.family"},
        {"escape byte in a folder layer",
         [&](Json& p) { json_at(json_at(rows(p, "file_table")[1], "metadata_flags"), "folder_layer") = Json("a\x1b"); },
         "compact", std::string(MSG_ORACLE_PLAN_CONTROL_TEXT) + "file_table[1].metadata_flags.folder_layer"},
        {"traversal in a probe path", [&](Json& p) { json_at(rows(p, "probe_summary")[0], "path") = Json("../evil.txt"); },
         "json", "unsafe archive path..."},
        {"absolute file path", [&](Json& p) { json_at(rows(p, "file_table")[0], "path") = Json("/etc/passwd"); }, "json",
         "unsafe archive path..."},
        {"file missing from the input",
         [&](Json& p) {
             // A well-formed relative path, so it passes the path checks and fails only at the
             // lookup in the dataset.
             json_at(rows(p, "probe_summary")[0], "path") = Json("absent.txt");
         },
         "json", "input missing file required by oracle plan: absent.txt"},
        {"chunk one byte past its file",
         [&](Json& p) {
             Json& row = rows(p, "probe_summary")[0];
             // The length is read from the file itself, so the range 0 to length + 1 exceeds it by
             // exactly one byte whatever file comes first in the plan.
             const std::uint64_t length = read_file_bytes(dataset_ / first_path).size();
             json_at(row, "offset") = Json(0);
             json_at(row, "size") = Json(length + 1);
         },
         "json", "oracle chunk outside input file: " + first_path},
        {"unsupported manifest mode", [](Json&) {}, "JSON", "unsupported manifest mode: JSON"},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = temp_.root() / "hostile";
        // Clears the folder before each case, so that its presence afterwards can only come from
        // this run.
        fs::remove_all(folder);
        const fs::path plan = edited_plan(c.edit);
        const std::string error = error_of([&] {
            // Full verification, reports and printing are all switched on, to give every kind of
            // output the chance to appear too early.
            pack_checkpointed_with_oracle_plan(dataset_, folder / "a.vurn", plan, c.manifest_mode, VerifyMode::Full, true,
                                               true);
        });
        // The size test comes first because size() - 3 would wrap around for a shorter text.
        // "unsafe archive path..." is thus compared as the prefix "unsafe archive path", while
        // messages without the dots must match in full.
        if (c.expected.size() > 3 && c.expected.compare(c.expected.size() - 3, 3, "...") == 0) {
            EXPECT_EQ(error.rfind(c.expected.substr(0, c.expected.size() - 3), 0), 0u) << error;
        } else {
            EXPECT_EQ(error, c.expected);
        }
        // Not even the folder for the archive may exist, so the plan has to be checked before any
        // directory is created.
        EXPECT_FALSE(fs::exists(folder));
    }
}

// A chain of deltas is followed down to a chunk of another method, as the reader follows it: one
// that ends is packed and restores, one that comes back to a chunk on it is refused at the row
// that closes it, however long it is.
TEST_F(OraclePackTest, DeltaChainsThatEndArePackedAndOnesThatCircleAreRefused) {
    const std::string delta(PAYLOAD_METHOD_DELTA_BASE_RESIDUAL);
    std::vector<std::size_t> plain;  // rows of other methods
    const JsonArray& chunk_plan = rows(plan_, "chunk_plan");
    for (std::size_t i = 0; i < chunk_plan.size(); ++i)
        if (json_as_string(json_at(chunk_plan[i], "method")) != delta) plain.push_back(i);
    // The chains below use plain[0] to plain[2], so with fewer rows the test must end here.
    ASSERT_GE(plain.size(), 3u);
    // Each row of `links` becomes a delta on the next one's chunk.
    const auto chain = [&](std::vector<std::size_t> links, std::size_t last_base) {
        links.push_back(last_base);
        return edited_plan([&](Json& p) {
            JsonArray& table = rows(p, "chunk_plan");
            for (std::size_t k = 0; k + 1 < links.size(); ++k) {
                json_at(table[links[k]], "method") = Json(delta);
                // The base is the chunk_id stored in the next row, not that row's index, so the
                // helper does not depend on the two being equal.
                json_at(table[links[k]], "base_chunk_id") = json_at(table[links[k + 1]], "chunk_id");
            }
        });
    };
    const fs::path archive = temp_.root() / "chains" / "a.vurn";
    // Row plain[0] gets its base from a row further down the table, so this also shows that a base
    // need not come before the chunk that uses it.
    pack_checkpointed_with_oracle_plan(dataset_, archive, chain({plain[0], plain[1]}, plain[2]), "json",
                                       VerifyMode::Full, false, false);
    EXPECT_EQ(read_dataset(archive.parent_path() / PACK_VERIFY_DECODED_FOLDER), read_dataset(dataset_));

    // Removes the first run's output; otherwise the last check could not tell whether the refused
    // plan wrote something.
    fs::remove_all(archive.parent_path());
    // plain[0] leads to plain[1], that to plain[2], and plain[2] back to plain[0]. Following the
    // chain from the first row, the last of the three closes the circle, so the message must name
    // plain[2].
    const fs::path circle = chain({plain[0], plain[1], plain[2]}, plain[0]);
    EXPECT_EQ(error_of([&] {
                  pack_checkpointed_with_oracle_plan(dataset_, archive, circle, "compact", VerifyMode::Full, false, false);
              }),
              std::string(MSG_ORACLE_PLAN_DELTA_CYCLE) + "chunk_plan[" + std::to_string(plain[2]) + "].base_chunk_id");
    EXPECT_FALSE(fs::exists(archive.parent_path()));
}

TEST_F(OraclePackTest, ChangedDatasetByteFailsAndKeepsAnEarlierArchive) {
    const fs::path archive = temp_.root() / "out" / "kept.vurn";
    pack_checkpointed_with_oracle_plan(dataset_, archive, plan_path_, "json", VerifyMode::Off, false, false);
    const Bytes before = read_file_bytes(archive);

    Bytes changed = read_file_bytes(dataset_ / "top.csv");
    // Flipping the lowest bit turns the first '1' into '0' and keeps the file size. All ranges in
    // the plan still fit, so the mismatch can be found only by comparing contents.
    changed[0] = static_cast<std::uint8_t>(changed[0] ^ 1);
    write_bytes(dataset_ / "top.csv", changed);
    EXPECT_EQ(error_of([&] {
                  pack_checkpointed_with_oracle_plan(dataset_, archive, plan_path_, "json", VerifyMode::Full, true, true);
              }),
              std::string(MSG_ORACLE_DATASET_MISMATCH));
    // The earlier archive must survive unchanged: a failed pack may not truncate or replace the
    // file at its target path.
    EXPECT_EQ(read_file_bytes(archive), before);
    // Reports and a full verify were requested, yet neither may leave a file or folder after the
    // failure.
    EXPECT_EQ(folder_names(temp_.root() / "out"), std::vector<std::string>{"kept.vurn"});
}

TEST(OracleChunkSlice, RangesAreCheckedAgainstWhatRemains) {
    const DatasetFiles dataset = {{"f.bin", Bytes{1, 2, 3, 4, 5}}};
    const auto row = [](std::uint64_t offset, std::uint64_t size) {
        return Json(JsonObject{{"path", Json("f.bin")}, {"offset", json_from_u64(offset)}, {"size", json_from_u64(size)}});
    };
    // The slice is a view into the dataset's bytes, so the dataset has to outlive it; the
    // comparison copies the bytes out.
    const ByteView middle = slice_oracle_chunk(row(1, 3), dataset);
    EXPECT_EQ(Bytes(middle.begin(), middle.end()), (Bytes{2, 3, 4}));
    // An empty range that starts exactly at the end is valid. Offset 6 with size 0 is refused
    // below, so the start has to be checked even when nothing is read.
    EXPECT_TRUE(slice_oracle_chunk(row(5, 0), dataset).empty());
    EXPECT_EQ(slice_oracle_chunk(row(0, 5), dataset).size(), 5u);

    const std::string outside = std::string(MSG_ORACLE_CHUNK_OUTSIDE_FILE) + "f.bin";
    // 1 + 5 = 6 goes one byte past the five in the file, although neither number exceeds the file
    // size by itself.
    EXPECT_EQ(error_of([&] { slice_oracle_chunk(row(1, 5), dataset); }), outside);
    EXPECT_EQ(error_of([&] { slice_oracle_chunk(row(6, 0), dataset); }), outside);
    // A size that would wrap offset + size around 2^64.
    EXPECT_EQ(error_of([&] { slice_oracle_chunk(row(1, std::numeric_limits<std::uint64_t>::max()), dataset); }), outside);
}

TEST(OraclePlanChecks, IntegersAndHashForms) {
    const struct {
        // Numbers are tested as doubles, where 2^53 + 1 has no exact form: that literal becomes
        // 2^53 and is still a whole number. The largest accepted value is 2^64 - 2048, and 2^64
        // itself is the first that no longer fits 64 bits.
        double number;
        bool ok;
    } numbers[] = {{0.0, true},
                   {-0.0, true},
                   {1.0, true},
                   {9007199254740993.0, true},
                   {18446744073709549568.0, true},  // the largest double below 2^64
                   {18446744073709551616.0, false},
                   {-1.0, false},
                   {0.5, false},
                   {std::numeric_limits<double>::quiet_NaN(), false},
                   {std::numeric_limits<double>::infinity(), false}};
    for (const auto& c : numbers) EXPECT_EQ(is_plan_integer(c.number), c.ok) << c.number;

    const std::string hex64 = sha256_hex_string("x");
    EXPECT_TRUE(is_lower_hex64(hex64));
    // One digit short and one too many come first. The last two keep the length of 64 and differ
    // in the final character alone, so a check that skipped the end of the text would let them
    // pass.
    EXPECT_FALSE(is_lower_hex64(hex64.substr(1)));
    EXPECT_FALSE(is_lower_hex64(hex64 + "0"));
    EXPECT_FALSE(is_lower_hex64(std::string(63, 'a') + "g"));
    EXPECT_FALSE(is_lower_hex64(std::string(63, 'a') + "A"));
}

}  // namespace
}  // namespace vurn
