// Byte damage against every manifest encoding. Small archives (JSON from the oracle-plan and the
// greedy packer, compact, bundle versions 2 to 5) are damaged one change at a time: every byte
// flipped, every header and footer byte overwritten, every truncation. Each damaged image goes
// through the reader, index and restorer in memory; a sample goes through the program. A second
// sweep reseals damaged manifests and payloads in valid containers, so the manifest readers and
// payload decoders meet the damage instead of the container checksums.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../test_support.hpp"
#include "commands/exit_codes.hpp"
#include "format/archive_decoders.hpp"
#include "format/archive_index.hpp"
#include "format/bundle_manifest.hpp"
#include "format/byte_encodings.hpp"
#include "format/compact_manifest.hpp"
#include "format/container.hpp"
#include "format/text_fields.hpp"
#include "platform/error.hpp"
#include "platform/file_io.hpp"
#include "format/json.hpp"
#include "hostile_support.hpp"
#include "planner/bundle_options.hpp"
#include "planner/bundle_packer.hpp"
#include "planner/greedy_packer.hpp"
#include "planner/oracle_plan_packer.hpp"
#include "planner/support_cut_plan.hpp"
#include "studies/p10_corruption_cases.hpp"
#include "vurn/manifest.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using hostile::ProgramRun;

constexpr std::size_t FLAGS_OFFSET = 9;

// Container failures whose texts hold none of the classified words: the classification sends
// them to the internal class (5), so damage to a length field, the version, the flags, the guard
// digest or a plan hash legitimately ends with exit code 5.
const std::set<std::string>& container_messages_classed_internal() {
    static const std::set<std::string> messages = {
        MSG_UNSUPPORTED_VURN_VERSION,     MSG_UNSUPPORTED_VURN_FLAGS,    MSG_LENGTH_FIELDS_OUTSIDE_BLOB,
        MSG_MANIFEST_LENGTH_OUTSIDE_BLOB, MSG_HEADER_PLAN_HASH_MISMATCH, MSG_FOOTER_PLAN_HASH_MISMATCH,
        MSG_HEADER_DECODED_SHA_GUARD_MISMATCH};
    return messages;
}

// The JSON reader's failures, met when damaged flags hand a binary manifest to it, are passed on
// unchanged and are classed internal (5) as well.
const std::set<std::string>& json_reader_messages() {
    static const std::set<std::string> messages = {
        std::string(MSG_UNEXPECTED_JSON_END),       std::string(MSG_TRAILING_JSON_INPUT),
        std::string(MSG_EXPECTED_JSON_ARRAY),       std::string(MSG_EXPECTED_JSON_ARRAY_COMMA),
        std::string(MSG_EXPECTED_JSON_OBJECT),      std::string(MSG_EXPECTED_JSON_OBJECT_COLON),
        std::string(MSG_EXPECTED_JSON_OBJECT_COMMA), std::string(MSG_EXPECTED_JSON_STRING),
        std::string(MSG_UNTERMINATED_JSON_STRING),  std::string(MSG_BAD_JSON_ESCAPE),
        std::string(MSG_BAD_UNICODE_ESCAPE),        std::string(MSG_UNSUPPORTED_JSON_ESCAPE),
        std::string(MSG_JSON_NESTING_TOO_DEEP),     std::string(MSG_INVALID_STOD_ARGUMENT),
        std::string(MSG_STOD_OUT_OF_RANGE),         std::string(MSG_INVALID_STOUL_ARGUMENT)};
    return messages;
}

bool acceptable_failure_class(const std::string& message) {
    const int code = exit_code_for_error(message);
    return code == 2 || code == 3 || code == 4 ||
           (code == 5 && (container_messages_classed_internal().count(message) > 0 ||
                          json_reader_messages().count(message) > 0));
}

// Texts the format fixes, with their class, for damage a manifest reader meets in a resealed
// manifest: the binary readers' structure texts and the standard library's texts of a JSON value
// of the wrong kind, or missing, are internal (5); a chunk method named for a bundle stream
// "requires" chunk context (1).
bool listed_outside_corruption(const std::string& message, int code) {
    static const std::set<std::string> internal = {
        std::string(MSG_VARINT_TOO_LARGE),          std::string(MSG_NEGATIVE_DELTA_ID),
        std::string(MSG_NEGATIVE_COMPACT_FILE_ID),  std::string(MSG_NEGATIVE_COMPACT_FILE_OFFSET),
        std::string(MSG_COMPACT_TRAILING_BYTES),    std::string(MSG_P7B_TRAILING_BYTES),
        std::string(MSG_INVALID_VECTOR_SUBSCRIPT),  std::string(MSG_BAD_VARIANT_ACCESS)};
    const auto starts = [&](std::string_view prefix) { return message.starts_with(prefix); };
    if (code == 1) return starts(MSG_STREAM_NEEDS_CHUNK_CONTEXT);
    return code == 5 && (internal.count(message) > 0 || container_messages_classed_internal().count(message) > 0 ||
                         json_reader_messages().count(message) > 0 || starts(MSG_UNKNOWN_COMPACT_METHOD_ID) ||
                         starts(MSG_UNKNOWN_COMPACT_SCOPE_ID) || starts(MSG_MISSING_JSON_KEY));
}

// ---------------------------------------------------------------- the archives

// Text lines that compress well, two near-copies (delta candidates for the checkpointed and the
// greedy planner), a short binary file, a nested file and an empty one.
void write_dataset(const fs::path& root) {
    std::string lines;
    for (int i = 0; i < 120; ++i) lines += "record " + std::to_string(i % 17) + " of the sweep sample\n";
    std::string near_copy = lines;
    for (std::size_t i = 40; i < near_copy.size(); i += 301) near_copy[i] = '#';
    std::mt19937 generator(5);
    std::string noise(160, '\0');
    for (char& c : noise) c = static_cast<char>(generator());
    write_file_from_string(root / "a.txt", "alpha\nbeta\ngamma\n");
    write_file_from_string(root / "docs/base.log", lines);
    write_file_from_string(root / "docs/near.log", near_copy);
    write_file_from_string(root / "docs/deep/note.md", "# note\nkept small\n");
    write_file_from_string(root / "bin/noise.bin", noise);
    write_file_from_string(root / "empty.txt", "");
}

struct Encoding {
    const char* name;
    std::uint32_t flags;
    int manifest_version;
    std::function<void(const fs::path& dataset, const fs::path& plan, const fs::path& archive)> pack;
};

// Names the encoding in test output instead of dumping its bytes.
void PrintTo(const Encoding& encoding, std::ostream* out) { *out << encoding.name; }

void pack_bundle(const fs::path& dataset, const fs::path& archive, const BundleOptions& options) {
    pack_p7b_archive_scheduled(dataset, archive, options, "original", false, nullptr);
}

BundleOptions small_files_with(bool compaction, bool prefix_offsets) {
    BundleOptions options = make_pack_folder_options("small-files");
    options.metadata_compaction = compaction;
    options.prefix_offset_metadata = prefix_offsets;
    return options;
}

const std::vector<Encoding>& encodings() {
    static const std::vector<Encoding> list = {
        {"json_oracle", 0, 1,
         [](const fs::path& d, const fs::path& p, const fs::path& a) {
             pack_checkpointed_with_oracle_plan(d, a, p, "json", VerifyMode::Off, false, false);
         }},
        {"json_greedy", 0, 1,
         [](const fs::path& d, const fs::path&, const fs::path& a) { pack_greedy_event_local(d, a, "original", false); }},
        {"compact_oracle", MANIFEST_FLAG_COMPACT, 1,
         [](const fs::path& d, const fs::path& p, const fs::path& a) {
             pack_checkpointed_with_oracle_plan(d, a, p, "compact", VerifyMode::Off, false, false);
         }},
        {"bundle_v2", MANIFEST_FLAG_P7B, 2,
         [](const fs::path& d, const fs::path&, const fs::path& a) {
             pack_bundle(d, a, make_pack_folder_options("small-files"));
         }},
        {"bundle_v2_raw64_offsets", MANIFEST_FLAG_P7B, 2,
         [](const fs::path& d, const fs::path&, const fs::path& a) {
             pack_bundle(d, a, p7b_ablation_options("raw_offset_table", SMALL_FILE_THRESHOLD));
         }},
        {"bundle_v3", MANIFEST_FLAG_P7B, 3,
         [](const fs::path& d, const fs::path&, const fs::path& a) {
             pack_bundle(d, a, make_pack_folder_options("auto-mixed"));
         }},
        {"bundle_v4", MANIFEST_FLAG_P7B, 4,
         [](const fs::path& d, const fs::path&, const fs::path& a) { pack_bundle(d, a, small_files_with(true, false)); }},
        {"bundle_v5", MANIFEST_FLAG_P7B, 5,
         [](const fs::path& d, const fs::path&, const fs::path& a) { pack_bundle(d, a, small_files_with(false, true)); }},
    };
    return list;
}

// The dataset and one archive per encoding, made once for the whole suite.
class SweepFixtures {
public:
    static SweepFixtures& get() {
        static SweepFixtures fixtures;
        return fixtures;
    }
    const fs::path& root() const { return root_; }
    const DatasetFiles& dataset() const { return dataset_; }

    // Packed on first use: each test process needs only the encoding it sweeps.
    const Bytes& image(const Encoding& encoding) {
        auto found = images_.find(encoding.name);
        if (found != images_.end()) return found->second;
        const fs::path plan = root_ / "plan.json";
        if (!fs::exists(plan)) write_support_cut_plan(root_ / "dataset", plan, "original", 1);
        const fs::path archive = root_ / "archives" / (std::string(encoding.name) + ".vurn");
        encoding.pack(root_ / "dataset", plan, archive);
        return images_.emplace(encoding.name, read_file_bytes(archive)).first->second;
    }

    ~SweepFixtures() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

private:
    SweepFixtures() {
        root_ = fs::weakly_canonical(fs::temp_directory_path()) /
                ("vurn_corruption_sweep_" + std::to_string(::getpid()));
        fs::remove_all(root_);
        write_dataset(root_ / "dataset");
        dataset_ = testing::read_tree(root_ / "dataset");
    }

    fs::path root_;
    DatasetFiles dataset_;
    std::map<std::string, Bytes> images_;
};

// ---------------------------------------------------------------- damage and its judgement

struct Damage {
    enum Kind { flip, set, truncate } kind;
    std::size_t offset;  // the byte changed, or the length kept
    std::uint8_t value;  // the byte written by `set`
};

std::string describe(const Damage& damage) {
    std::ostringstream text;
    switch (damage.kind) {
        case Damage::flip: text << "flip byte " << damage.offset; break;
        case Damage::set: text << "set byte " << damage.offset << " to " << int(damage.value); break;
        case Damage::truncate: text << "truncate to " << damage.offset << " bytes"; break;
    }
    return text.str();
}

Bytes damaged(const Bytes& image, const Damage& damage) {
    if (damage.kind == Damage::truncate) return Bytes(image.begin(), image.begin() + damage.offset);
    Bytes copy = image;
    copy[damage.offset] = damage.kind == Damage::flip ? static_cast<std::uint8_t>(copy[damage.offset] ^ 0x01)
                                                      : damage.value;
    return copy;
}

// Every flip, every overwrite of a header or footer byte with 0x00, 0xFF and its value + 1 (a
// write that leaves the byte as it was is no damage and is left out), and every truncation.
std::vector<Damage> container_damages(const Bytes& image) {
    std::vector<Damage> damages;
    for (std::size_t i = 0; i < image.size(); ++i) damages.push_back({Damage::flip, i, 0});
    const std::size_t footer = image.size() - CONTAINER_FOOTER_SIZE;
    for (std::size_t i = 0; i < image.size(); ++i) {
        if (i == CONTAINER_HEADER_SIZE) i = footer;
        for (const std::uint8_t value : {std::uint8_t{0x00}, std::uint8_t{0xFF}, std::uint8_t(image[i] + 1)})
            if (value != image[i]) damages.push_back({Damage::set, i, value});
    }
    for (std::size_t length = 0; length < image.size(); ++length) damages.push_back({Damage::truncate, length, 0});
    return damages;
}

// The one damage the format accepts: the reader tests the bundle bit of the flags first, so a
// bundle archive whose flags become 3 still reads as a bundle archive.
bool flags_still_name_the_bundle(const Bytes& image, const Damage& damage) {
    return damage.kind != Damage::truncate && damage.offset == FLAGS_OFFSET && image[FLAGS_OFFSET] == MANIFEST_FLAG_P7B &&
           damaged(image, damage)[FLAGS_OFFSET] == (MANIFEST_FLAG_P7B | MANIFEST_FLAG_COMPACT);
}

struct Outcome {
    bool restored = false;
    bool foreign_exception = false;  // anything but a VurnError
    std::string message;
    int exit_code = 0;  // what the program exits with for the failure
};

// Read, index and restore into `probe`, exactly as --extract does (or, without writing, as
// --verify=safe does).
Outcome restore_image(ByteView image, const fs::path& probe, bool write_files = true) {
    Outcome outcome;
    try {
        const LoadedArchive archive = read_archive_image(image);
        const ArchiveIndex index = build_archive_index(archive);
        decode_archive_files(archive, index, probe, write_files);
        outcome.restored = true;
    } catch (const VurnError& error) {
        outcome.message = error.what();
        outcome.exit_code = exit_code_for_error(error);
    } catch (const std::exception& error) {
        outcome.foreign_exception = true;
        outcome.message = error.what();
        outcome.exit_code = exit_code_for_error(error);
    }
    return outcome;
}

// Whether the archive's files, each restored on its own, are exactly the dataset.
bool holds_exactly(ByteView image, const DatasetFiles& dataset) {
    const LoadedArchive archive = read_archive_image(image);
    const ArchiveIndex index = build_archive_index(archive);
    DatasetFiles files;
    for (const Json& entry : json_as_array(json_at(archive.manifest, "file_table")))
        files[json_as_string(json_at(entry, "canonical_path"))] = decode_archive_file(archive, index, entry);
    return files == dataset;
}

// Collects what went wrong, printing the first few in full and counting the rest.
class Problems {
public:
    void add(const std::string& what) {
        if (count_++ < 12) ADD_FAILURE() << what;
    }
    ~Problems() {
        if (count_ > 12) ADD_FAILURE() << (count_ - 12) << " further problems not shown";
    }

private:
    std::size_t count_ = 0;
};

// A restore that succeeded must have written the dataset exactly; a failed one nothing at all.
void judge_probe(const Outcome& outcome, const fs::path& probe, const DatasetFiles& dataset, const std::string& what,
                 Problems& problems) {
    if (outcome.restored) {
        if (testing::read_tree(probe) != dataset) problems.add(what + ": restored tree differs from the dataset");
        fs::remove_all(probe);
    } else if (fs::exists(fs::symlink_status(probe))) {
        problems.add(what + ": failed with \"" + outcome.message + "\" after writing into the output folder");
        fs::remove_all(probe);
    }
}

class CorruptionSweep : public ::testing::TestWithParam<Encoding> {
protected:
    const Bytes& image() const { return SweepFixtures::get().image(GetParam()); }
    const DatasetFiles& dataset() const { return SweepFixtures::get().dataset(); }
    fs::path work(const std::string& name) const {
        const fs::path folder = SweepFixtures::get().root() / "work" / (std::string(GetParam().name) + "_" + name);
        fs::remove_all(folder);
        fs::create_directories(folder);
        return folder;
    }
};

TEST_P(CorruptionSweep, FixtureHasTheEncodingAndRestores) {
    const LoadedArchive archive = read_archive_image(image());
    EXPECT_EQ(image()[FLAGS_OFFSET], GetParam().flags);
    EXPECT_EQ(json_as_u64(json_at(archive.manifest, "version")), std::uint64_t(GetParam().manifest_version));
    const fs::path probe = work("fixture") / "out";
    EXPECT_TRUE(restore_image(image(), probe).restored);
    EXPECT_EQ(testing::read_tree(probe), dataset());
    // Bytes behind the footer are never read: the one change that leaves an archive sound.
    Bytes extended = image();
    extended.insert(extended.end(), {'t', 'a', 'i', 'l'});
    fs::remove_all(probe);
    EXPECT_TRUE(restore_image(extended, probe).restored);
    EXPECT_EQ(testing::read_tree(probe), dataset());
}

TEST_P(CorruptionSweep, EveryDamagedImageIsRefusedBeforeAnythingIsWritten) {
    const Bytes& original = image();
    const fs::path probe = work("container") / "out";
    Problems problems;
    const std::vector<Damage> damages = container_damages(original);
    std::size_t refused = 0;
    std::size_t tolerated = 0;
    for (const Damage& damage : damages) {
        const std::string what = describe(damage);
        const Outcome outcome = restore_image(damaged(original, damage), probe);
        judge_probe(outcome, probe, dataset(), what, problems);
        if (outcome.foreign_exception) {
            problems.add(what + ": failed with a foreign exception: " + outcome.message);
        } else if (outcome.restored) {
            if (!flags_still_name_the_bundle(original, damage)) problems.add(what + ": damaged archive was restored");
            ++tolerated;
        } else {
            ++refused;
            if (!acceptable_failure_class(outcome.message))
                problems.add(what + ": \"" + outcome.message + "\" has exit class " +
                             std::to_string(exit_code_for_error(outcome.message)));
        }
    }
    EXPECT_EQ(refused + tolerated, damages.size());
    EXPECT_EQ(tolerated, GetParam().flags == MANIFEST_FLAG_P7B ? 2u : 0u);  // the flip and the +1 of the flags
}

// Damage the checksums would otherwise catch, resealed in a valid container: the manifest reader
// and the decoders must refuse it with the program's own error type, or restore the exact dataset
// (a change to a field that carries no meaning, or to padding bits of a deflate stream). A refusal
// of payload damage is archive corruption (2), always; one of manifest damage is 2, 3 or 4, or a
// text the format places in another class.
TEST_P(CorruptionSweep, ResealedManifestAndPayloadDamageNeverEscapes) {
    const LoadedArchive archive = read_archive_image(image());
    const std::uint32_t flags = image()[FLAGS_OFFSET];
    const fs::path probe = work("resealed") / "out";
    Problems problems;
    auto attempt = [&](const Bytes& manifest, const Bytes& payload, const std::string& what, bool payload_damage) {
        const Bytes resealed = build_container_image(manifest, payload, archive.sha256_original,
                                                     archive.compression_plan_hash, flags);
        // Restored without writing (writing after a failed check is the container sweep's and
        // the path suite's concern); an accepted image must still hold exactly the dataset.
        const Outcome outcome = restore_image(resealed, probe, false);
        if (outcome.foreign_exception) problems.add(what + ": failed with a foreign exception: " + outcome.message);
        if (outcome.restored && !holds_exactly(resealed, dataset()))
            problems.add(what + ": accepted, but its files are not the dataset");
        const int code = outcome.exit_code;
        if (outcome.restored || code == 2) return;
        const bool placed = code == 3 || code == 4 || listed_outside_corruption(outcome.message, code);
        if (payload_damage || !placed)
            problems.add(what + ": \"" + outcome.message + "\" has exit class " + std::to_string(code));
    };
    // A JSON manifest is several times longer than a binary one and mostly digest text: every
    // seventh byte still reaches each structure of it, at a seventh of the cost.
    const Bytes& manifest = archive.manifest_bytes;
    const std::size_t stride = flags == 0 ? 7 : 1;
    for (std::size_t i = 0; i < manifest.size(); i += stride) {
        attempt(damaged(manifest, {Damage::flip, i, 0}), archive.payload_bytes, "manifest flip " + std::to_string(i),
                false);
        attempt(damaged(manifest, {Damage::truncate, i, 0}), archive.payload_bytes,
                "manifest cut to " + std::to_string(i), false);
    }
    for (std::size_t i = 0; i < archive.payload_bytes.size(); ++i)
        attempt(manifest, damaged(archive.payload_bytes, {Damage::flip, i, 0}), "payload flip " + std::to_string(i),
                true);
}

// A sample of the damaged images through the program, each with one of the four reading
// commands in turn: a dozen damages per encoding spread evenly over the list (flips, overwrites,
// truncations), and the header byte flips shared out among the encodings, so that every header
// byte goes through the program once per suite run. A refusal prints exactly one "error=" line
// with the reader's message, nothing on standard output, and leaves the folder as it was. (The
// in-memory sweep above covers every damage; each run of the program costs a process start.)
TEST_P(CorruptionSweep, ProgramRefusesASampleWithOneErrorLineAndWritesNothing) {
    const Bytes& original = image();
    const std::vector<Damage> all = container_damages(original);
    std::vector<Damage> sample;
    const std::size_t stride = all.size() / 12 + 1;
    for (std::size_t i = 0; i < all.size(); i += stride) sample.push_back(all[i]);
    std::size_t position = 0;
    while (encodings()[position].name != std::string(GetParam().name)) ++position;
    for (std::size_t i = position; i < CONTAINER_HEADER_SIZE; i += encodings().size())
        sample.push_back({Damage::flip, i, 0});

    const std::vector<std::vector<std::string>> commands = {
        {"--extract", "bad.vurn", "--output", "out"},
        {"--verify", "bad.vurn"},
        {"--verify", "bad.vurn", "--verify=safe"},
        {"--extract-file", "bad.vurn", "--path", "docs/base.log", "--output", "out/base.log"},
    };
    const fs::path folder = work("program");
    const fs::path probe = SweepFixtures::get().root() / "work" / (std::string(GetParam().name) + "_program_probe");
    Problems problems;
    std::size_t runs = 0;
    for (const Damage& damage : sample) {
        if (flags_still_name_the_bundle(original, damage)) continue;
        const Bytes bad = damaged(original, damage);
        const Outcome expected = restore_image(bad, probe);
        if (expected.restored) {
            problems.add(describe(damage) + ": restored in memory");
            continue;
        }
        write_binary_file(folder / "bad.vurn", bad);
        const std::vector<std::string>& command = commands[runs++ % commands.size()];
        const ProgramRun result = hostile::run_program(command, folder);
        const std::string what = describe(damage) + " with " + command.front() + " " + command.back();
        const std::string message = hostile::single_error_message(result.err);
        if (result.exit_code != expected.exit_code)
            problems.add(what + ": exit code " + std::to_string(result.exit_code) + ", stderr " + result.err);
        if (!result.out.empty()) problems.add(what + ": printed on standard output: " + result.out);
        if (message != expected.message)
            problems.add(what + ": reported \"" + message + "\", the reader says \"" + expected.message + "\"");
        if (hostile::tree_of(folder) != std::set<std::string>{"bad.vurn"})
            problems.add(what + ": the working folder changed");
    }
    EXPECT_GE(runs, 20u);
}

// ---------------------------------------------------------------- the sixteen hardening cases

// The damaged and hostile archives the hardening study derives from one auto-mixed archive, each
// refused by the first check it breaks, with that check's message, in memory and through the
// program, before anything is written. The base holds no empty file, so cutting the first
// file to no bytes changes its digest.
TEST(HardeningCases, EachIsRefusedByItsOwnCheckBeforeAnyWrite) {
    const testing::ScratchDir scratch;
    std::vector<DatasetEntry> entries;
    for (const auto& [path, bytes] : SweepFixtures::get().dataset())
        if (!bytes.empty()) entries.push_back({path, bytes});
    const fs::path base_path = scratch / "base.vurn";
    pack_p7b_archive(entries, base_path, make_pack_folder_options("auto-mixed"), false, nullptr, MonotonicClock::now());
    const LoadedArchive loaded = read_archive(base_path);
    const CorruptionBase base{read_file_bytes(base_path), loaded};
    const std::uint64_t manifest_length = loaded.manifest_bytes.size();
    const std::uint64_t payload_length = loaded.payload_bytes.size();
    ASSERT_EQ(json_as_u64(json_at(loaded.manifest, "version")), 3u);
    const std::string first = json_as_string(json_at(json_as_array(json_at(loaded.manifest, "file_table"))[0],
                                                     "canonical_path"));

    // The archives come from the hardening study's own case list; this table holds what each
    // must be refused with, and its exit class ("requires" in the unknown-method text puts that
    // one in the user-input class).
    struct Expected {
        const char* id;
        std::string message;
        int exit_class;
    };
    const std::vector<Expected> expected = {
        {"truncated_archive", MSG_TRUNCATED_ARCHIVE_BODY, 2},
        {"corrupted_header", MSG_BAD_VURN_MAGIC, 2},
        {"corrupted_footer", MSG_BAD_FOOTER_MAGIC, 2},
        {"corrupted_manifest", MSG_MANIFEST_CHECKSUM_MISMATCH, 2},
        {"corrupted_payload", MSG_PAYLOAD_CHECKSUM_MISMATCH, 2},
        {"unknown_manifest_version", "unsupported P7B bundle manifest version", 4},
        {"unknown_method_id", std::string(MSG_STREAM_NEEDS_CHUNK_CONTEXT) + "UNKNOWN_METHOD", 1},
        {"wrong_sha", MSG_FILE_SHA_MISMATCH + first, 2},
        {"duplicate_path", MSG_DUPLICATE_ARCHIVE_PATH + first, 3},
        {"absolute_path", "unsafe archive path: absolute", 3},
        {"path_traversal", "unsafe archive path component: ../p10_escape.txt", 3},
        {"windows_reserved_name", "unsafe archive path component: reserved name", 3},
        {"too_long_path", "unsafe archive path: too long", 3},
        {"wrong_bundle_offset", MSG_BUNDLE_FILE_SLICE_OUTSIDE + first, 2},
        {"empty_file_sha_guard", MSG_FILE_SHA_MISMATCH + first, 2},
        {"single_file_wrong_bundle_offset", MSG_BUNDLE_SLICE_OUTSIDE_FOR_FILE + first, 2},
    };
    const std::vector<CorruptionCase> shared = make_corruption_cases(base, scratch / "built");

    struct Case {
        const char* id;
        Bytes archive;
        std::string message;
        int exit_class;
        bool single_file = false;
    };
    std::vector<Case> cases;
    ASSERT_EQ(shared.size(), expected.size());
    for (std::size_t i = 0; i < shared.size(); ++i) {
        ASSERT_EQ(shared[i].case_id, expected[i].id);
        EXPECT_EQ(shared[i].single_file, i + 1 == shared.size());
        if (shared[i].single_file) {
            EXPECT_EQ(shared[i].member_path, first);
        }
        cases.push_back({expected[i].id, read_file_bytes(shared[i].build_archive()), expected[i].message,
                         expected[i].exit_class, shared[i].single_file});
    }
    // The bytes each damage touches: the truncated case keeps both length fields, so it reaches
    // the body check and not the minimum size; the manifest case damages the manifest magic,
    // refused by its digest before any parsing.
    auto inverted_at = [&](const Case& c, std::uint64_t offset) {
        return c.archive.size() == base.bytes.size() &&
               c.archive.at(offset) == static_cast<std::uint8_t>(~base.bytes.at(offset));
    };
    EXPECT_EQ(cases[0].archive.size(), base.bytes.size() - 32);
    EXPECT_TRUE(inverted_at(cases[1], 0));
    EXPECT_TRUE(inverted_at(cases[2], CONTAINER_HEADER_SIZE + manifest_length + payload_length));
    EXPECT_TRUE(inverted_at(cases[3], 128));
    EXPECT_LT(128u, CONTAINER_HEADER_SIZE + 8);
    EXPECT_TRUE(inverted_at(cases[4], CONTAINER_HEADER_SIZE + manifest_length));
    ASSERT_EQ(cases.size(), 16u);

    // The control: the base manifest resealed unchanged, the way the manifest cases are, restores
    // through the program to the same dataset digest and files, so each refusal below is its edit's.
    {
        const fs::path folder = scratch / "control";
        reseal_archive_with_json_manifest(loaded, folder / "case.vurn", loaded.manifest);
        const ProgramRun run = hostile::run_program({"--extract", "case.vurn", "--output", "extract"}, folder);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_TRUE(run.out.find("decoded_sha256=" + loaded.sha256_original + "\n") != std::string::npos) << run.out;
        DatasetFiles expected_files;
        for (const DatasetEntry& entry : entries) expected_files[entry.path] = entry.bytes;
        EXPECT_EQ(testing::read_tree(folder / "extract"), expected_files);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const fs::path folder = scratch / c.id;
        fs::create_directories(folder);
        const fs::path archive = folder / "case.vurn";
        write_binary_file(archive, c.archive);
        const std::string message =
            c.single_file ? testing::failure_of([&] { extract_file_command(archive, first, folder / "single.bin"); })
                          : testing::failure_of([&] {
                                const LoadedArchive read = read_archive(archive);
                                decode_archive_files(read, build_archive_index(read), folder / "extract", true);
                            });
        EXPECT_EQ(message, c.message);

        const std::vector<std::string> command =
            c.single_file ? std::vector<std::string>{"--extract-file", "case.vurn", "--path", first, "--output",
                                                     "single.bin"}
                          : std::vector<std::string>{"--extract", "case.vurn", "--output", "extract"};
        const ProgramRun run = hostile::run_program(command, folder);
        EXPECT_EQ(exit_code_for_error(c.message), c.exit_class);
        EXPECT_EQ(run.exit_code, c.exit_class) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(hostile::single_error_message(run.err), c.message);
        EXPECT_EQ(hostile::tree_of(folder), std::set<std::string>{"case.vurn"});  // no escape probe either
    }
}

INSTANTIATE_TEST_SUITE_P(Encodings, CorruptionSweep, ::testing::ValuesIn(encodings()),
                         [](const ::testing::TestParamInfo<Encoding>& encoding) { return std::string(encoding.param.name); });

}  // namespace
}  // namespace vurn
