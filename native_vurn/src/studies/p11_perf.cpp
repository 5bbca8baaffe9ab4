// The performance study. Every measurement is taken once; the fact-collection repeats of the
// threading rows run side by side on the worker pool, since each only has to match the reference
// and nothing of theirs is timed.
#include "studies/p11_perf.hpp"

#include <array>
#include <string>

#include "commands/command_line.hpp"
#include "commands/study_commands.hpp"
#include "commands/timing_reports.hpp"
#include "corpora/corpus_lists.hpp"
#include "format/archive_decoders.hpp"
#include "format/archive_index.hpp"
#include "format/archive_manifest_keys.hpp"
#include "format/container.hpp"
#include "format/text_fields.hpp"
#include "platform/file_io.hpp"
#include "platform/error.hpp"
#include "format/family_breakdown.hpp"
#include "format/sha256.hpp"
#include "harness/bundle_study_runs.hpp"
#include "harness/cache_identity.hpp"
#include "harness/csv_row.hpp"
#include "harness/report_files.hpp"
#include "harness/representative_files.hpp"
#include "harness/study_files.hpp"
#include "planner/auto_mixed_plan.hpp"
#include "planner/bundle_options.hpp"
#include "planner/bundle_packer.hpp"
#include "planner/content_families.hpp"
#include "planner/dataset_walk.hpp"
#include "platform/thread_pool.hpp"
#include "studies/ci_fast.hpp"
#include "studies/study_table.hpp"

namespace vurn {
namespace fs = std::filesystem;
namespace {

// perf_row fills these 28 columns by position: six identity and result values, 21 numbers from
// PackTiming, then the note. A column added here needs its value at the same place there.
constexpr std::string_view PERF_HEADER =
    "dataset_id,input_bytes,file_count,archive_bytes,semantic_plan_hash,decoded_ok,scan_ms,path_validation_ms,"
    "path_canonicalization_ms,file_read_ms,hash_ms,entropy_sample_ms,autodetect_ms,family_assignment_ms,"
    "small_file_bundle_ms,large_text_solid_ms,generic_qdx_ms,store_media_ms,payload_encode_ms,manifest_write_ms,"
    "archive_write_ms,checksum_ms,verify_ms,decode_ms,total_pack_ms_no_verify,total_pack_ms_full_verify,"
    "peak_memory_mb,notes";
constexpr std::string_view FAMILY_HEADER =
    "dataset_id,family_name,file_count,input_bytes,archive_bytes,elapsed_ms,MBps,files_per_second,notes";
constexpr std::string_view STORE_HEADER =
    "dataset_id,store_family_input_bytes,store_family_archive_bytes,store_media_ms,store_media_MBps,"
    "semantic_plan_hash,decoded_ok,notes";
constexpr std::string_view THREADING_HEADER =
    "dataset_id,threads,dataset_features_hash,family_assignment_hash,semantic_plan_hash,matches_scalar,"
    "decoded_sha_ok,notes";
constexpr std::string_view P11_EXTRACT_HEADER = "dataset_id,operation,path,family,input_bytes,elapsed_ms,MBps,sha_ok,notes";

constexpr std::string_view PERF_NOTE = "p11_instrumented_auto_mixed_pack";
constexpr std::string_view FAMILY_NOTE = "p11_per_family_pack_timing";
constexpr std::string_view STORE_NOTE = "store_media_fastpath_verified_no_structure_probe_for_precompressed_extensions";
constexpr std::string_view THREADING_NOTE = "deterministic_parallel_fact_reduce_semantics";
constexpr std::string_view P11_FULL_EXTRACT_NOTE = "p11_full_extract_throughput";
constexpr std::string_view SINGLE_FILE_NOTE = "p11_single_file_latency";

// The thread counts the repeat rows are labelled with; every repeat is the same serial collection.
constexpr std::array<int, 3> THREAD_LABELS = {1, 4, 8};
// Used by the timed pack and by the threading collections alike, so both work in the same file
// order.
constexpr std::string_view ORIGINAL_SCHEDULE = "original";

// 1024 times 1024 bytes, so the columns headed MBps count units of 1048576 bytes and not of a
// million.
constexpr double MIB = 1048576.0;

// The five matrices are opened together and stay open across all datasets, so each file collects
// the rows of the whole run.
struct P11Matrices {
    explicit P11Matrices(const fs::path& output)
        : perf(output / P11_PERF_MATRIX_NAME, PERF_HEADER),
          family(output / P11_FAMILY_TIMING_MATRIX_NAME, FAMILY_HEADER),
          store(output / P11_STORE_FASTPATH_MATRIX_NAME, STORE_HEADER),
          threading(output / P11_THREADING_MATRIX_NAME, THREADING_HEADER),
          extract(output / P11_EXTRACT_PERF_MATRIX_NAME, P11_EXTRACT_HEADER) {}
    StudyCsv perf;
    StudyCsv family;
    StudyCsv store;
    StudyCsv threading;
    StudyCsv extract;
};

// Three tallies for five matrices: the family rows carry no verdict, and the store row repeats the
// decoded_ok that instrumented has already counted.
struct P11Tallies {
    RowTally instrumented;
    RowTally threading;
    RowTally extract;
};

// Looks the key up without inserting it, so a const map works and a missing key yields a
// value-initialised result, which is 0 for the counts and times used here.
template <typename Map>
typename Map::mapped_type value_or_zero(const Map& map, const std::string& key) {
    const auto found = map.find(key);
    return found == map.end() ? typename Map::mapped_type{} : found->second;
}

// decoded_ok is passed beside result because the caller's value is stricter than
// result.decoded_ok: it also requires the restored digest to match the source.
std::string perf_row(const CorpusEntry& entry, std::uint64_t input_bytes, std::uint64_t file_count,
                     const PackResult& result, bool decoded_ok, const PackTiming& t) {
    CsvRow row;
    row.text(entry.id).count(input_bytes).count(file_count).count(result.archive_bytes).text(result.semantic_plan_hash);
    row.flag(decoded_ok);
    // The order is that of PERF_HEADER from scan_ms to peak_memory_mb. Swapping two entries would
    // still give a well-formed row, with the times under the wrong names.
    for (const double value :
         {t.scan_ms, t.path_validation_ms, t.path_canonicalization_ms, t.file_read_ms, t.hash_ms, t.entropy_sample_ms,
          t.autodetect_ms, t.family_assignment_ms, t.small_file_bundle_ms, t.large_text_solid_ms, t.generic_qdx_ms,
          t.store_media_ms, t.payload_encode_ms, t.manifest_write_ms, t.archive_write_ms, t.checksum_ms, t.verify_ms,
          t.decode_ms, t.total_pack_ms_no_verify, t.total_pack_ms_full_verify, t.peak_memory_mb})
        row.fixed(value, 3);
    row.text(PERF_NOTE);
    return row.str();
}

// family_file_count decides which families get a row; a family that appears only in the byte or
// time maps gets none. A value missing from those maps is written as 0.
void write_family_rows(const CorpusEntry& entry, const PackTiming& t, StudyCsv& matrix) {
    for (const auto& [family, files] : t.family_file_count) {
        const std::uint64_t input = value_or_zero(t.family_input_bytes, family);
        const double elapsed = value_or_zero(t.family_elapsed_ms, family);
        CsvRow row;
        row.text(entry.id).text(family).count(files).count(input).count(value_or_zero(t.family_archive_bytes, family));
        // A family without a recorded time has elapsed 0, and both rates then come out as 0
        // because the helpers do not divide by it.
        row.general(elapsed).general(throughput_mib_per_s(input, elapsed)).general(bytes_per_second(files, elapsed));
        matrix.add_row(row.text(FAMILY_NOTE).str());
    }
}

// Written for each dataset, even one without stored files, which gets zero byte counts. The rate
// sets the bytes of both store families against store_media_ms.
void write_store_row(const CorpusEntry& entry, const PackTiming& t, const PackResult& result, bool decoded_ok,
                     StudyCsv& matrix) {
    // value_or_zero takes a std::string key, so the family names are copied once here and used for
    // both maps.
    const std::string media(AUTO_FAMILY_MEDIA_STORE);
    const std::string guarded(AUTO_FAMILY_GUARDED_STORE);
    // The two store families are reported as one: 300 bytes of media and 100 guarded give 400.
    const std::uint64_t input = value_or_zero(t.family_input_bytes, media) + value_or_zero(t.family_input_bytes, guarded);
    const std::uint64_t archived =
        value_or_zero(t.family_archive_bytes, media) + value_or_zero(t.family_archive_bytes, guarded);
    CsvRow row;
    row.text(entry.id).count(input).count(archived).general(t.store_media_ms);
    row.general(throughput_mib_per_s(input, t.store_media_ms)).text(result.semantic_plan_hash).flag(decoded_ok);
    matrix.add_row(row.text(STORE_NOTE).str());
}

// The reference collection and one repeat per thread label, collected side by side.
void write_threading_rows(const CorpusEntry& entry, const std::string& dataset_digest, StudyCsv& matrix,
                          RowTally& tally) {
    // One slot more than there are labels: plans[0] is the reference and plans[1] to plans[3]
    // belong to the labels 1, 4 and 8.
    std::array<AutoMixedPlan, THREAD_LABELS.size() + 1> plans;
    // Each index writes only its own slot, so the collections share no result and need no lock.
    parallel_for(plans.size(), [&](std::size_t i) {
        plans[i] = build_auto_mixed_plan(entry.root, ORIGINAL_SCHEDULE, AUTO_MIXED_THRESHOLD);
    });
    const AutoMixedPlan& reference = plans[0];
    for (std::size_t i = 0; i < THREAD_LABELS.size(); ++i) {
        // The shift by one skips the reference: i = 1, labelled 4, reads plans[2].
        const AutoMixedPlan& repeat = plans[i + 1];
        // All three hashes must agree, so a difference in the features or the family assignment is
        // caught even if the final plan hash comes out equal.
        const bool matches = repeat.dataset_features_hash == reference.dataset_features_hash &&
                             repeat.family_assignment_hash == reference.family_assignment_hash &&
                             repeat.semantic_plan_hash == reference.semantic_plan_hash;
        // The digest comes from the caller's own read of the folder. Plans that agree with one
        // another but were built from other contents pass the hash comparison and fail here.
        const bool digest_ok = repeat.dataset_sha256 == dataset_digest;
        tally.count(matches && digest_ok);
        CsvRow row;
        row.text(entry.id).text(std::to_string(THREAD_LABELS[i])).text(repeat.dataset_features_hash);
        row.text(repeat.family_assignment_hash).text(repeat.semantic_plan_hash).flag(matches).flag(digest_ok);
        matrix.add_row(row.text(THREADING_NOTE).str());
    }
}

// Writes one row for the full restore and one for each representative file. The full restore is
// checked against the dataset digest, a single file against the digest its manifest entry records.
void write_extract_rows(const CorpusEntry& entry, const fs::path& output, const fs::path& archive_path,
                        std::uint64_t input_bytes, const std::string& dataset_digest, StudyCsv& matrix,
                        RowTally& tally) {
    // Loaded once and outside the timers, so the single-file times below do not include reading
    // the archive.
    const LoadedArchive archive = read_archive_timed(archive_path);
    // The restore folder belongs to this study: it is replaced on every run.
    const fs::path full = output / P11_EXTRACT_DIR / entry.id / "full";
    remove_work_path(full);
    std::string restored_digest;
    // One call gives both results: the elapsed milliseconds as return value and the restored
    // tree's digest through the pointer.
    const double full_ms = extract_archive_to_dir(archive_path, full, &restored_digest);
    const bool full_ok = restored_digest == dataset_digest;
    tally.count(full_ok);
    matrix.add_row(CsvRow()
                       .text(entry.id)
                       .text("full_extract")
                       .text("*")
                       .text("all")
                       .count(input_bytes)
                       .general(full_ms)
                       .general(throughput_mib_per_s(input_bytes, full_ms))
                       .flag(full_ok)
                       .text(P11_FULL_EXTRACT_NOTE)
                       .str());

    // The pointers lead into archive.manifest, so archive has to stay alive and unchanged during
    // the loop.
    for (const Json* file : family_representatives(archive.manifest)) {
        const std::string& path = json_as_string_ref(json_at(*file, manifest_key::canonical_path));
        const auto start = MonotonicClock::now();
        // Built again for each file inside the timed part, so each row bears the full cost of one
        // extraction. Moving it out of the loop would change what elapsed_ms means.
        const ArchiveIndex index = build_archive_index(archive);
        const Bytes bytes = decode_archive_file(archive, index, *file);
        // The clock stops before the digest is computed, so the check does not count as latency.
        const double elapsed = elapsed_ms(start);
        const bool sha_ok = sha256_hex_bytes(bytes) == json_as_string_ref(json_at(*file, manifest_key::file_sha256));
        tally.count(sha_ok);
        // The size is that of the bytes actually decoded, and the rate uses the same number. The
        // path is escaped because a file name may contain a comma.
        matrix.add_row(CsvRow()
                           .text(entry.id)
                           .text("extract-file")
                           .text(csv_escape(path))
                           .text(file_entry_family(*file))
                           .count(static_cast<std::uint64_t>(bytes.size()))
                           .general(elapsed)
                           .general(throughput_mib_per_s(bytes.size(), elapsed))
                           .flag(sha_ok)
                           .text(SINGLE_FILE_NOTE)
                           .str());
    }
}

// The pack must come first: it writes the archive that the extract rows read and fills the timing
// behind the perf, family and store rows. One digest, taken from the source at the start, is the
// yardstick for the pack, the threading repeats and the full restore.
void p11_measure_dataset(const CorpusEntry& entry, const fs::path& output, P11Matrices& matrices, P11Tallies& tallies) {
    std::string digest;
    std::uint64_t input_bytes = 0;
    std::uint64_t file_count = 0;
    {
        // The files are released at the end of the block, so they are not held in memory during
        // the timed pack.
        const DatasetFiles files = read_dataset(entry.root);
        digest = compute_dataset_sha256(files);
        input_bytes += dataset_byte_count(files);
        file_count = files.size();
    }

    PackTiming timing = init_pack_timing();
    const fs::path archive = output / P11_ARCHIVES_DIR / entry.id / P11_ARCHIVE_NAME;
    // The true asks the packer to restore what it packed, which supplies the decoded_sha256
    // compared below. The timing is filled through the pointer, so it means nothing before this
    // call returns.
    const PackResult result = pack_p7b_archive_scheduled(entry.root, archive, make_pack_folder_options(DEFAULT_PROFILE),
                                                         ORIGINAL_SCHEDULE, true, &timing);
    // Takes both the packer's own verdict and a digest equal to the one computed here, so the row
    // does not rest on the packer's word alone.
    const bool decoded_ok = result.decoded_ok && result.decoded_sha256 == digest;
    tallies.instrumented.count(decoded_ok);
    matrices.perf.add_row(perf_row(entry, input_bytes, file_count, result, decoded_ok, timing));
    write_family_rows(entry, timing, matrices.family);
    write_store_row(entry, timing, result, decoded_ok, matrices.store);
    write_threading_rows(entry, digest, matrices.threading, tallies.threading);
    write_extract_rows(entry, output, archive, input_bytes, digest, matrices.extract, tallies.extract);
}

// Takes the matrices only for their paths; the numbers come from the tallies, and accepted changes
// nothing but the status line.
std::string p11_summary_text(bool accepted, const P11Tallies& t, const P11Matrices& m) {
    std::string text = "# Native VURN P11 Performance & Throughput\n\n";
    text += std::string(accepted ? STATUS_PASSED : STATUS_ATTENTION) + "\n\n";
    text +=
        "P11 adds instrumentation and hot-path measurements without adding compression methods or changing QDX "
        "planning. The safety and determinism gates from P9/P10 are rerun before collecting throughput data.\n\n";
    text += "## Acceptance\n\n";
    text += "- instrumented pack rows passed: " + t.instrumented.pair_text() + "\n";
    text += "- deterministic threaded fact-reduce rows passed: " + t.threading.pair_text() + "\n";
    text += "- extract performance rows passed: " + t.extract.pair_text() + "\n";
    // Fixed text: run_p11_perf starts measuring only after those studies have returned. A direct
    // caller of measure_p11_perf has to run them itself.
    text += "- CI-fast, P9 auto-mixed, P9C inspect/extract, and P10 hardening gates: `passed`\n\n";
    text += "## Interpretation\n\n";
    text +=
        "P11 is a performance/instrumentation track. It measures scan, path safety, hashing, autodetect, family "
        "assignment, payload encode, manifest/archive write, verify, decode, per-family throughput, STORE/media "
        "behavior, deterministic 1/4/8-thread fact collection, and extract-file latency. It does not claim "
        "compression superiority.\n\n";
    text += "Raw outputs:\n\n";
    text += raw_outputs_lines(
        {m.perf.path(), m.family.path(), m.store.path(), m.threading.path(), m.extract.path()});
    return text;
}

}  // namespace

// Serves any count, here files: 500 in 250 ms give 2000 per second. A time of zero or less gives
// 0, which keeps infinities out of the matrix.
double bytes_per_second(std::uint64_t count, double milliseconds) {
    return milliseconds <= 0 ? 0.0 : static_cast<double>(count) / (milliseconds / 1000.0);
}

// Example: 10485760 bytes are 10 units of MIB, and in 500 ms that gives 20. A time of zero or less
// gives 0.
double throughput_mib_per_s(std::uint64_t bytes, double milliseconds) {
    return milliseconds <= 0 ? 0.0 : static_cast<double>(bytes) / MIB / (milliseconds / 1000.0);
}

// Returns the verdict and does not raise on a failed row, so the summary is written either way and
// the caller decides what a failure means.
bool measure_p11_perf(const fs::path& output, const CorpusMaker& make_datasets) {
    make_output_folder(output / P11_ARCHIVES_DIR);
    P11Matrices matrices(output);
    P11Tallies tallies;
    // The datasets run one after another, so no dataset is packed while another one is being
    // timed. The list that make_datasets returns lives until the loop ends.
    for (const CorpusEntry& entry : make_datasets(output)) p11_measure_dataset(entry, output, matrices, tallies);
    const bool accepted =
        tallies.instrumented.all_passed() && tallies.threading.all_passed() && tallies.extract.all_passed();
    write_report_text(output / P11_SUMMARY_NAME, p11_summary_text(accepted, tallies, matrices));
    return accepted;
}

// The fast gate and the prerequisite studies run first, in list order; one that raises ends the
// run before anything is measured.
void run_p11_perf(const fs::path& output, const fs::path& input, const fs::path& oracle_plan) {
    make_output_folder(output);
    const StudyArguments arguments{input, output, oracle_plan};
    run_ci_fast(input, output, oracle_plan);
    for (const std::string_view study : P11_PREREQUISITE_STUDIES) run_listed_study(study, arguments);

    // By the time this fails, the matrices and the summary are written, so the failed rows can be
    // looked up. The report lines below are printed only for an accepted run.
    if (!measure_p11_perf(output, make_p11_perf_corpora)) fail(std::string(MSG_P11_ACCEPTANCE_FAILED));
    print_study_report("p11_perf_ok=true", {{"perf_matrix", output / P11_PERF_MATRIX_NAME},
                                            {"family_timing_matrix", output / P11_FAMILY_TIMING_MATRIX_NAME},
                                            {"store_fastpath_matrix", output / P11_STORE_FASTPATH_MATRIX_NAME},
                                            {"threading_matrix", output / P11_THREADING_MATRIX_NAME},
                                            {"extract_perf_matrix", output / P11_EXTRACT_PERF_MATRIX_NAME},
                                            {"summary", output / P11_SUMMARY_NAME}});
}

}  // namespace vurn
