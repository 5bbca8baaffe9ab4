// The auto-mixed plan report. Every file is classified once, in path byte order, and every count,
// text and hash is gathered in that single pass; the three outputs are written whole, so a report
// file that cannot be written fails instead of being left half-written.
#include "planner/auto_mixed_plan.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "format/dataset.hpp"
#include "format/text_fields.hpp"
#include "platform/error.hpp"
#include "platform/file_io.hpp"
#include "format/sha256.hpp"
#include "planner/bundle_options.hpp"
#include "planner/byte_probes.hpp"
#include "planner/content_families.hpp"
#include "planner/dataset_walk.hpp"
#include "platform/thread_pool.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;

// Counted under this key in the extension histogram when a path has no extension.
constexpr std::string_view NO_EXTENSION_KEY = "<none>";
// Matrix row texts of an analysis that wrote no archive.
constexpr std::string_view MATRIX_PHASE = "P9A";
constexpr std::string_view MATRIX_NOTES = "analyze_only_no_archive";
// matrix_text writes its values in this column order: the first nine are the same on every row,
// the last five belong to the family.
constexpr std::string_view MATRIX_HEADER =
    "phase,dataset_id,schedule,selected_profile,input_bytes,file_count,dataset_features_hash,"
    "family_assignment_hash,semantic_plan_hash,family,file_count_by_family,input_bytes_by_family,method,notes\n";
// The dataset id of an input folder given with a trailing separator.
constexpr std::string_view FALLBACK_DATASET_ID = "input";

// The key brings its own separator, as in "files=", so none is added here.
void append_line(std::string& out, std::string_view key, std::uint64_t value) {
    out.append(key).append(std::to_string(value)).push_back('\n');
}

// A value between single backticks, as the summary shows every figure and name.
std::string code_span(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('`');
    out.append(text);
    out.push_back('`');
    return out;
}

std::string dataset_id_of(const fs::path& input) {
    // The last part of the path names the dataset: "data/set1" gives "set1", while "data/set1/"
    // has an empty last part and takes the fallback.
    std::string id = fs::path(input.generic_string()).filename().string();
    if (id.empty()) id = FALLBACK_DATASET_ID;
    return id;
}


// Counters of the dataset features gathered in the file pass, beside the plan's own
// (total bytes and the small-file counts).
struct DatasetFeatureCounts {
    std::uint64_t text_files = 0;
    std::uint64_t precompressed_files = 0;
    // Counts files by the family chosen for them, not by a measurement made here. The report shows
    // the number under high-entropy names.
    std::uint64_t guarded_files = 0;
    std::uint64_t depth_sum = 0;
    // Only the number of distinct keys is used, as the extension diversity.
    std::set<std::string> extension_keys;
    std::map<std::string, std::uint64_t> files_by_folder;
};

// Every dataset feature of the report, as its hash text and its "features" object hold them.
struct DatasetFeatures {
    std::uint64_t text_files = 0;
    std::uint64_t precompressed_files = 0;
    std::uint64_t guarded_files = 0;
    std::uint64_t depth_sum = 0;
    // Files without an extension count together as one more kind, through NO_EXTENSION_KEY.
    std::uint64_t extension_diversity = 0;
    std::uint64_t repeated_prefix_files = 0;
    std::uint64_t median_file_size = 0;
    // The average in thousandths of a byte, which keeps three decimals in an integer.
    std::uint64_t average_file_size_q1000 = 0;
};

// Has to see the file before take_plan_file_row, which moves away the extension, the family and
// the method read here.
void count_file_features(AutoMixedPlan& result, DatasetFeatureCounts& counts, const AutoMixedPlanFile& file) {
    const std::string& path = file.path;
    const std::uint64_t size = file.size;
    const FamilyDecision& decision = file.decision;
    result.total_bytes += size;
    // The four limits are inclusive and cumulative: a 900-byte file raises all four counters, a
    // 5000-byte file only the 16k and 64k ones. The counters must not be added up to get a number
    // of files.
    if (size <= 1024) ++result.small_file_count_1k;
    if (size <= 4096) ++result.small_file_count_4k;
    if (size <= 16384) ++result.small_file_count_16k;
    if (size <= 65536) ++result.small_file_count_64k;

    if (is_text_like(file.content_family, file.extension)) ++counts.text_files;
    if (is_precompressed_extension(file.extension)) ++counts.precompressed_files;
    if (decision.selected_family == AUTO_FAMILY_GUARDED_STORE) ++counts.guarded_files;

    // An empty extension is replaced by a visible key before it enters the set.
    counts.extension_keys.insert(file.extension.empty() ? std::string(NO_EXTENSION_KEY) : file.extension);
    ++counts.files_by_folder[parent_folder_of(path)];
    // Depth is the number of '/' in the path, so "a/b/c.txt" adds 2 and a file at the top adds 0.
    counts.depth_sum += static_cast<std::uint64_t>(std::count(path.begin(), path.end(), '/'));

    // The three family maps are filled together and so always hold the same keys. The report,
    // matrix and summary loop over one of them and look up the others with at(), which would throw
    // if a key were in only one.
    result.family_input_bytes[decision.selected_family] += size;
    result.family_file_count[decision.selected_family] += 1;
    // A family holds one method, the one of the last file put in it. The method of each single
    // file stays in its own report row.
    result.family_method[decision.selected_family] = decision.selected_method;
}

// One line of the family assignment hash text.
void append_assignment(std::string& assignment_text, const AutoMixedPlanFile& file) {
    // Writes path|family|method|reason and a line break. The text is hashed, so a change to the
    // separators, the fields or their order gives a different family assignment hash for the same
    // files.
    assignment_text.append(file.path).push_back('|');
    assignment_text.append(file.decision.selected_family).push_back('|');
    assignment_text.append(file.decision.selected_method).push_back('|');
    assignment_text.append(file.decision.reason).push_back('\n');
}

// The report row of a file, its texts moved out of the file record (its path and size stay).
Json take_plan_file_row(AutoMixedPlanFile& file) {
    // Call this last for a file: afterwards its extension, families, method, reason and digest are
    // moved-from and must not be read.
    JsonObject row;
    row.emplace("content_family", std::move(file.content_family));
    row.emplace("extension", std::move(file.extension));
    row.emplace("path", file.path);
    row.emplace("reason", std::move(file.decision.reason));
    row.emplace("selected_family", std::move(file.decision.selected_family));
    row.emplace("selected_method", std::move(file.decision.selected_method));
    row.emplace("sha256", std::move(file.sha256));
    row.emplace("size", json_from_u64(file.size));
    return json_from_object(std::move(row));
}

// Runs after the file loop, when the counters are complete. By then the texts of the file records
// have been moved into the report rows, so only their sizes may be read here.
DatasetFeatures finish_features(const AutoMixedPlan& result, const DatasetFeatureCounts& counts,
                                const std::vector<AutoMixedPlanFile>& files) {
    DatasetFeatures features;
    features.text_files = counts.text_files;
    features.precompressed_files = counts.precompressed_files;
    features.guarded_files = counts.guarded_files;
    features.depth_sum = counts.depth_sum;
    features.extension_diversity = counts.extension_keys.size();
    // Files that share their folder with at least one other file.
    for (const auto& [folder, count] : counts.files_by_folder)
        if (count >= 2) features.repeated_prefix_files += count;
    // A separate list, because the median function is given the vector to keep and the file
    // records must stay in path order.
    std::vector<std::uint64_t> sizes;
    sizes.reserve(files.size());
    for (const AutoMixedPlanFile& file : files) sizes.push_back(file.size);
    features.median_file_size = static_cast<std::uint64_t>(median_of_sizes(std::move(sizes)));
    // An empty dataset gives 0 and avoids the division by zero. Otherwise the fraction is cut off,
    // not rounded: 10 bytes in 3 files give 3333.
    features.average_file_size_q1000 =
        files.empty() ? 0
                      : static_cast<std::uint64_t>(static_cast<double>(result.total_bytes) /
                                                   static_cast<double>(result.file_count) * 1000.0);
    return features;
}

// The keys, their order and the line breaks are all part of the hashed text, so any edit here
// changes the hash of every dataset. Several keys are shorter than those in features_json, and the
// two sets are independent. The average is left out of the hash; it follows from the bytes and
// files lines.
std::string features_hash_text(const AutoMixedPlan& result, const DatasetFeatures& features) {
    std::string text;
    append_line(text, "files=", result.file_count);
    append_line(text, "bytes=", result.total_bytes);
    append_line(text, "median=", features.median_file_size);
    append_line(text, "small1k=", result.small_file_count_1k);
    append_line(text, "small4k=", result.small_file_count_4k);
    append_line(text, "small16k=", result.small_file_count_16k);
    append_line(text, "small64k=", result.small_file_count_64k);
    append_line(text, "text=", features.text_files);
    append_line(text, "precompressed=", features.precompressed_files);
    append_line(text, "high_entropy=", features.guarded_files);
    append_line(text, "ext_diversity=", features.extension_diversity);
    append_line(text, "repeated_prefix=", features.repeated_prefix_files);
    append_line(text, "depth_sum=", features.depth_sum);
    return text;
}

// The selected profile, the dataset digest and the two hashes, one per line.
std::string semantic_hash_text(const AutoMixedPlan& result) {
    // Needs both hashes to be set in the result already; with one still empty the text would hash
    // without complaint to a different value. The threshold is not part of the text, so it affects
    // the hash only through the assignments it leads to. No line break follows the last hash.
    std::string text(AUTO_MIXED_SELECTED_PROFILE);
    text.append("\n").append(result.dataset_sha256);
    text.append("\n").append(result.dataset_features_hash);
    text.append("\n").append(result.family_assignment_hash);
    return text;
}

// Joins the counters kept in the plan with those in the features, so both must be final. The
// guarded files and the text files appear here under longer names than in the struct.
Json features_json(const AutoMixedPlan& result, const DatasetFeatures& features) {
    JsonObject object;
    object.emplace("avg_file_size_q1000", json_from_u64(features.average_file_size_q1000));
    object.emplace("extension_diversity", json_from_u64(features.extension_diversity));
    object.emplace("file_count", json_from_u64(result.file_count));
    object.emplace("folder_depth_sum", json_from_u64(features.depth_sum));
    object.emplace("high_entropy_guarded_files", json_from_u64(features.guarded_files));
    object.emplace("median_file_size", json_from_u64(features.median_file_size));
    object.emplace("precompressed_extension_files", json_from_u64(features.precompressed_files));
    object.emplace("repeated_path_prefix_files", json_from_u64(features.repeated_prefix_files));
    object.emplace("small_file_count_16k", json_from_u64(result.small_file_count_16k));
    object.emplace("small_file_count_1k", json_from_u64(result.small_file_count_1k));
    object.emplace("small_file_count_4k", json_from_u64(result.small_file_count_4k));
    object.emplace("small_file_count_64k", json_from_u64(result.small_file_count_64k));
    object.emplace("text_source_files", json_from_u64(features.text_files));
    object.emplace("total_bytes", json_from_u64(result.total_bytes));
    return json_from_object(std::move(object));
}

// One row per family that received at least one file; a family without files is absent rather than
// shown with 0. An empty dataset gives an empty array.
Json family_rows_json(const AutoMixedPlan& result) {
    JsonArray rows;
    for (const auto& [family, count] : result.family_file_count) {
        JsonObject row;
        row.emplace("family", family);
        row.emplace("file_count", json_from_u64(count));
        row.emplace("input_bytes", json_from_u64(result.family_input_bytes.at(family)));
        row.emplace("method", result.family_method.at(family));
        rows.emplace_back(std::move(row));
    }
    return json_from_array(std::move(rows));
}

// Copies the hashes out of the result, so they must be computed first. The file rows are passed by
// value and moved in, which spares a copy of the largest part of the report.
Json plan_report_json(const AutoMixedPlan& result, const DatasetFeatures& features, JsonArray file_rows,
                      std::uint64_t threshold) {
    JsonObject plan;
    plan.emplace("autodetect_version", json_from_u64(AUTO_MIXED_AUTODETECT_VERSION));
    plan.emplace("dataset_features_hash", result.dataset_features_hash);
    plan.emplace("dataset_sha256", result.dataset_sha256);
    plan.emplace("families", family_rows_json(result));
    plan.emplace("family_assignment_hash", result.family_assignment_hash);
    plan.emplace("features", features_json(result, features));
    plan.emplace("files", json_from_array(std::move(file_rows)));
    plan.emplace("requested_profile", AUTO_MIXED_REQUESTED_PROFILE);
    plan.emplace("selected_profile", AUTO_MIXED_SELECTED_PROFILE);
    plan.emplace("semantic_plan_hash", result.semantic_plan_hash);
    plan.emplace("threshold_bytes", json_from_u64(threshold));
    return json_from_object(std::move(plan));
}

std::string matrix_text(const AutoMixedPlan& plan, const fs::path& input, std::string_view schedule) {
    // The nine values that repeat on every row are joined once, with a comma after the last one so
    // that the family can follow directly.
    std::string prefix;
    prefix.append(MATRIX_PHASE).push_back(',');
    // A folder name is free text and may hold a comma or a quote, which would shift the columns if
    // it were not escaped.
    prefix.append(csv_escape(dataset_id_of(input))).push_back(',');
    prefix.append(schedule).push_back(',');
    prefix.append(AUTO_MIXED_SELECTED_PROFILE).push_back(',');
    prefix.append(std::to_string(plan.total_bytes)).push_back(',');
    prefix.append(std::to_string(plan.file_count)).push_back(',');
    prefix.append(plan.dataset_features_hash).push_back(',');
    prefix.append(plan.family_assignment_hash).push_back(',');
    prefix.append(plan.semantic_plan_hash).push_back(',');

    // With no files there are no families, and the result is the header line alone.
    std::string out(MATRIX_HEADER);
    for (const auto& [family, files] : plan.family_file_count) {
        out.append(prefix);
        // These five values complete the row in the order of the last five header columns.
        out.append(family).push_back(',');
        out.append(std::to_string(files)).push_back(',');
        out.append(std::to_string(plan.family_input_bytes.at(family))).push_back(',');
        out.append(plan.family_method.at(family)).push_back(',');
        out.append(MATRIX_NOTES).push_back('\n');
    }
    return out;
}

// Shows the same totals, hashes and family figures as the matrix, read from the same plan, so the
// two cannot disagree. The status line is fixed text: this function is given a finished plan and
// checks nothing itself.
std::string summary_text(const AutoMixedPlan& plan, const fs::path& input, const fs::path& plan_report,
                         const fs::path& matrix) {
    std::string out;
    out.append("# VURN Native P9A Auto-Mixed Plan\n\n");
    out.append("Status: `passed`\n\n");
    out.append("Analyze-only plan for ").append(code_span(input.generic_string())).append(". No archive was written.\n\n");
    out.append("```text\n");
    out.append("selected_profile=").append(AUTO_MIXED_SELECTED_PROFILE).push_back('\n');
    append_line(out, "input_bytes=", plan.total_bytes);
    append_line(out, "file_count=", plan.file_count);
    out.append("dataset_features_hash=").append(plan.dataset_features_hash).push_back('\n');
    out.append("family_assignment_hash=").append(plan.family_assignment_hash).push_back('\n');
    out.append("semantic_plan_hash=").append(plan.semantic_plan_hash).push_back('\n');
    out.append("```\n\n");
    out.append("## Families\n\n");
    for (const auto& [family, files] : plan.family_file_count) {
        out.append("- ").append(code_span(family));
        out.append(": files=").append(code_span(std::to_string(files)));
        out.append(", input_bytes=").append(code_span(std::to_string(plan.family_input_bytes.at(family))));
        out.append(", method=").append(code_span(plan.family_method.at(family))).push_back('\n');
    }
    out.append("\nOutputs:\n\n");
    // The two paths are shown as the caller gave them, with forward slashes. The summary does not
    // list itself.
    out.append("- ").append(code_span(plan_report.generic_string())).push_back('\n');
    out.append("- ").append(code_span(matrix.generic_string())).push_back('\n');
    return out;
}

}  // namespace

std::vector<AutoMixedPlanFile> classify_auto_mixed_files(const DatasetFiles& files, std::uint64_t threshold) {
    // Pointers to the entries give the parallel loop access by index without copying any file
    // contents. They stay valid because the files are not changed during the call.
    std::vector<const DatasetFiles::value_type*> entries;
    entries.reserve(files.size());
    for (const auto& entry : files) entries.push_back(&entry);
    // Sized in full before the loop starts, so each task writes only to its own slot. That needs
    // no lock, and the rows keep the order of the files whichever task finishes first.
    std::vector<AutoMixedPlanFile> rows(entries.size());
    parallel_for(entries.size(), [&](std::size_t i) {
        const auto& [path, bytes] = *entries[i];
        AutoMixedPlanFile& row = rows[i];
        row.path = path;
        row.size = bytes.size();
        row.sha256 = sha256_hex_bytes(bytes);
        row.extension = lower_extension(path);
        row.content_family = classify_content_family(path, bytes);
        // Uses the content family stored just above, so these two lines must stay in this order.
        row.decision = choose_auto_mixed_family(path, bytes, threshold, row.content_family);
    });
    return rows;
}

// Reads and classifies the folder, derives the dataset digest from the rows, then hands both on.
// The same threshold has to go to the classification and to the report, since the report only
// records it.
AutoMixedPlan build_auto_mixed_plan(const fs::path& input, std::string_view schedule, std::uint64_t threshold) {
    const DatasetFiles files = dataset_files_from_entries(read_dataset_scheduled(input, schedule));
    std::vector<AutoMixedPlanFile> rows = classify_auto_mixed_files(files, threshold);
    std::vector<DatasetDigestRow> digests;
    digests.reserve(rows.size());
    // Reuses the size and hash of each row, so no file is hashed twice. This must happen before
    // the rows are moved into the last call.
    for (const AutoMixedPlanFile& row : rows) digests.push_back(DatasetDigestRow{row.path, row.size, row.sha256});
    const std::string dataset_sha256 = dataset_sha256_from_digests(digests);
    return build_auto_mixed_plan_of_files(std::move(rows), dataset_sha256, threshold);
}

// Builds the plan from files that are already classified, for a caller that has the rows and the
// digest at hand. The rows must be in path order, because the assignment hash follows the order
// given. They are taken by value, as their texts are moved into the report.
AutoMixedPlan build_auto_mixed_plan_of_files(std::vector<AutoMixedPlanFile> files, const std::string& dataset_sha256,
                                             std::uint64_t threshold) {
    AutoMixedPlan result;
    result.file_count = files.size();
    result.dataset_sha256 = dataset_sha256;

    DatasetFeatureCounts counts;
    std::string assignment_text;
    JsonArray file_rows;
    file_rows.reserve(files.size());
    for (AutoMixedPlanFile& file : files) {
        // The order of the three steps matters: the counters and the hash text read the strings
        // which the last step moves away.
        count_file_features(result, counts, file);
        append_assignment(assignment_text, file);
        file_rows.emplace_back(take_plan_file_row(file));
    }
    const DatasetFeatures features = finish_features(result, counts, files);

    // The features hash and the assignment hash come first because the semantic hash is made from
    // them, and the report comes last because it holds all three.
    result.dataset_features_hash = sha256_hex_string(features_hash_text(result, features));
    result.family_assignment_hash = sha256_hex_string(assignment_text);
    result.semantic_plan_hash = sha256_hex_string(semantic_hash_text(result));
    result.plan = plan_report_json(result, features, std::move(file_rows), threshold);
    return result;
}

void write_auto_mixed_plan_outputs(const fs::path& input, const fs::path& plan_report, const fs::path& output,
                                   std::string_view schedule) {
    // The plan first: a folder that cannot be read leaves no output folder made for nothing.
    const AutoMixedPlan plan = build_auto_mixed_plan(input, schedule, AUTO_MIXED_THRESHOLD);
    write_auto_mixed_plan_files(plan, input, plan_report, output, schedule);
}

// The order is fixed: auto_mixed_plan_outputs picks the paths by index, with the report at 0, the
// matrix at 1 and the summary at 2. Only the last two lie under the output folder; the report goes
// exactly where the caller says.
std::vector<fs::path> auto_mixed_plan_output_paths(const fs::path& plan_report, const fs::path& output) {
    return {plan_report, output / AUTO_MIXED_PLAN_MATRIX_NAME, output / AUTO_MIXED_PLAN_SUMMARY_NAME};
}

// Makes all three texts in memory and touches no file, so a caller can look at the outputs without
// writing them.
std::vector<AutoMixedPlanOutput> auto_mixed_plan_outputs(const AutoMixedPlan& plan, const fs::path& input,
                                                         const fs::path& plan_report, const fs::path& output,
                                                         std::string_view schedule) {
    const std::vector<fs::path> paths = auto_mixed_plan_output_paths(plan_report, output);
    std::vector<AutoMixedPlanOutput> outputs;
    outputs.push_back({paths[0], json_serialize(plan.plan)});
    outputs.push_back({paths[1], matrix_text(plan, input, schedule)});
    // Receives the paths of the other two outputs, because the summary names them.
    outputs.push_back({paths[2], summary_text(plan, input, plan_report, paths[1])});
    return outputs;
}

// All three texts are complete before the first file is written, as the loop builds its whole list
// once at the start. The files are then replaced one at a time, not as a set.
void write_auto_mixed_plan_files(const AutoMixedPlan& plan, const fs::path& input, const fs::path& plan_report,
                                 const fs::path& output, std::string_view schedule) {
    // Every name is checked before the output folder is made, so a refused one leaves nothing made.
    require_path_fits(output);
    // Covers all three names, including the report path, which may lie outside the output folder.
    for (const fs::path& path : auto_mixed_plan_output_paths(plan_report, output)) require_path_fits(path);
    make_output_folder(output);
    // Each file is new and renamed into place: a link at one of the names is replaced, never
    // followed, and a full disk leaves the previous file whole rather than an empty one.
    for (const AutoMixedPlanOutput& file : auto_mixed_plan_outputs(plan, input, plan_report, output, schedule))
        put_text_in_place(file.path, file.text);
}

}  // namespace vurn
