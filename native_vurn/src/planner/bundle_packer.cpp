// The bundle packer: routing, grouping, stream encoding and payload assembly of one pack, then the
// plan text and the archive writing. Everything that reaches the archive is keyed by path or by
// digest, never by the order the files arrived in, so every schedule gives the same bytes.
#include "planner/bundle_packer.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

#include "format/archive_paths.hpp"
#include "format/deflate.hpp"
#include "format/text_fields.hpp"
#include "platform/error.hpp"
#include "platform/file_io.hpp"
#include "format/method_choosers.hpp"
#include "format/sha256.hpp"
#include "planner/bundle_archive_writer.hpp"
#include "planner/bundle_options.hpp"
#include "planner/bundle_plan_text.hpp"
#include "planner/content_families.hpp"
#include "platform/process_info.hpp"
#include "platform/thread_costs.hpp"
#include "platform/thread_pool.hpp"

namespace vurn {
namespace {

std::uint64_t checked_add(std::uint64_t total, std::uint64_t amount) {
    if (amount > std::numeric_limits<std::uint64_t>::max() - total) fail(std::string(MSG_PACK_SIZE_OVERFLOW));
    return total + amount;
}


// Which of the four per-route timing buckets a stream's encoding time goes to (none: nullptr).
double* route_bucket(PackTiming& timing, const BundleStream& stream) {
    const std::string_view route = stream.route;
    if (stream.is_bundle) {
        if (route == AUTO_FAMILY_SMALL_TEXT_BUNDLE || route == ROUTE_SMALL_FILE_BUNDLE) {
            return &timing.small_file_bundle_ms;
        }
        if (route == AUTO_FAMILY_LARGE_TEXT_SOLID) return &timing.large_text_solid_ms;
        if (route == AUTO_FAMILY_GENERIC_QDX) return &timing.generic_qdx_ms;
        return nullptr;
    }
    if (route == AUTO_FAMILY_MEDIA_STORE || route == AUTO_FAMILY_GUARDED_STORE || text_contains(route, "passthrough")) {
        return &timing.store_media_ms;
    }
    if (route == AUTO_FAMILY_LARGE_TEXT_SOLID) return &timing.large_text_solid_ms;
    if (route == AUTO_FAMILY_GENERIC_QDX) return &timing.generic_qdx_ms;
    return &timing.small_file_bundle_ms;
}

// Time a routing spent in its two timed steps; summed into the timing record after a parallel
// routing, in file order.
struct RouteTimes {
    double path_validation_ms = 0;
    double autodetect_ms = 0;
};

RoutedFile route_file(const std::string& path, const Bytes& bytes, const BundleOptions& options, bool timed,
                      RouteTimes& times) {
    const auto check_start = MonotonicClock::now();
    validate_archive_path(path);
    if (timed) times.path_validation_ms = elapsed_ms(check_start);

    RoutedFile file;
    file.path = path;
    file.path_hash = sha256_hex_string(path);
    file.folder = parent_folder_of(path);
    file.extension = lower_extension(path);
    file.content_family = classify_content_family(path, bytes);
    file.data = bytes;
    file.size = bytes.size();
    file.data_sha256 = sha256_hex_bytes(bytes);
    file.negative_guarded = is_negative_guarded_family(path, file.content_family);

    const bool text_passes = !options.text_only_bundle || is_text_like(file.content_family, file.extension);
    if (options.auto_mixed_mode) {
        const auto decide_start = MonotonicClock::now();
        FamilyDecision decision =
            choose_auto_mixed_family(path, bytes, options.small_file_threshold, file.content_family);
        if (timed) times.autodetect_ms = elapsed_ms(decide_start);
        file.route = std::move(decision.selected_family);
        file.reason = std::move(decision.reason);
        file.method = std::move(decision.selected_method);
        file.bundle_eligible = decision.bundle_eligible && text_passes && !file.negative_guarded;
    } else {
        file.route = std::string(ROUTE_SMALL_FILE_BUNDLE);
        file.reason = std::string(REASON_P7B_SMALL_FILE_THRESHOLD);
        file.bundle_eligible = file.size <= options.small_file_threshold && text_passes && !file.negative_guarded;
    }
    return file;
}

// Bundle streams of the groups that hold two or more files, in group-key order.
void make_bundle_streams(const std::map<std::string, std::vector<std::uint64_t>>& groups,
                         const std::vector<RoutedFile>& files, const BundleOptions& options,
                         std::vector<BundleStream>& streams, std::vector<bool>& placed) {
    for (const auto& [key, members] : groups) {
        if (members.size() < 2) continue;
        const RoutedFile& first = files[static_cast<std::size_t>(members.front())];
        BundleStream stream;
        stream.index = streams.size();
        stream.folder = first.folder;
        stream.extension = first.extension;
        stream.scope_key = std::string(SCOPE_KEY_BUNDLE_PREFIX) + first.folder + ":" + first.extension + ":" +
                           sha256_hex_string(key).substr(0, SCOPE_KEY_HASH_CHARS);
        stream.route = options.auto_mixed_mode ? first.route : std::string(ROUTE_SMALL_FILE_BUNDLE);
        stream.members = members;
        stream.member_offsets.reserve(members.size());
        std::uint64_t offset = 0;
        for (const std::uint64_t member : members) {
            stream.member_offsets.push_back(offset);
            offset = checked_add(offset, files[static_cast<std::size_t>(member)].size);
            placed[static_cast<std::size_t>(member)] = true;
        }
        stream.is_bundle = true;
        streams.push_back(std::move(stream));
    }
}

// A stream of its own for every file no bundle took, in file index order.
void make_passthrough_streams(const std::vector<RoutedFile>& files, const BundleOptions& options,
                              std::vector<BundleStream>& streams, const std::vector<bool>& placed) {
    for (const RoutedFile& file : files) {
        if (placed[static_cast<std::size_t>(file.index)]) continue;
        BundleStream stream;
        stream.index = streams.size();
        stream.folder = file.folder;
        stream.extension = file.extension;
        stream.scope_key = std::string(SCOPE_KEY_PASSTHROUGH_PREFIX) + file.path_hash;
        if (options.auto_mixed_mode) {
            stream.route = file.route;
        } else {
            stream.route =
                std::string(file.negative_guarded ? ROUTE_NEGATIVE_PASSTHROUGH : ROUTE_SMALL_FILE_PASSTHROUGH);
        }
        stream.members.push_back(file.index);
        stream.member_offsets.push_back(0);
        stream.is_bundle = false;
        streams.push_back(std::move(stream));
    }
}

std::uint64_t stream_input_size(const BundleStream& stream, const std::vector<RoutedFile>& files) {
    std::uint64_t size = 0;
    for (const std::uint64_t member : stream.members) size = checked_add(size, files[static_cast<std::size_t>(member)].size);
    return size;
}

// Encodes one stream into its `payload`. The members' input bytes are dropped afterwards: nothing
// later reads them, and a pack must not hold the input beside the payload. Streams share no
// member, so streams can be encoded at the same time on different threads.
void encode_stream(BundleStream& stream, std::vector<RoutedFile>& files, DatasetFiles& dataset,
                   const BundleOptions& options, const ZlibApi& api) {
    if (stream.is_bundle) {
        Bytes joined;
        joined.reserve(static_cast<std::size_t>(stream_input_size(stream, files)));
        for (const std::uint64_t member : stream.members) {
            const ByteView data = files[static_cast<std::size_t>(member)].data;
            joined.insert(joined.end(), data.begin(), data.end());
        }
        stream.payload = encode_bundle_payload(joined, options.store_forced, options.lz_range_forced,
                                               options.payload_preconditioners, api);
    } else {
        // A stream of one file decodes to exactly that file, whose digest routing already took.
        const RoutedFile& file = files[static_cast<std::size_t>(stream.members.front())];
        const bool guarded = file.negative_guarded;
        stream.payload = encode_bundle_payload(file.data, guarded || options.store_forced,
                                               options.lz_range_forced && !guarded,
                                               options.payload_preconditioners && !guarded, api, file.data_sha256);
    }
    stream.encoded_size = stream.payload.bytes.size();

    for (const std::uint64_t member : stream.members) {
        RoutedFile& file = files[static_cast<std::size_t>(member)];
        const auto found = dataset.find(file.path);
        if (found != dataset.end()) Bytes().swap(found->second);
        file.data = ByteView();
    }
}

// What a worker holds at once while it encodes a stream, in copies of the stream's input.
constexpr std::uint64_t ENCODING_COPIES = 6;

// Encodes every stream on the worker pool, the largest first so that a large stream does not
// start last; each stream's bytes stay in its own record, so the order the workers finish in
// never reaches the archive.
void encode_streams(std::vector<BundleStream>& streams, std::vector<RoutedFile>& files, DatasetFiles& dataset,
                    const BundleOptions& options, const ZlibApi& api, PackTiming* timing) {
    std::vector<std::pair<std::uint64_t, std::size_t>> by_size;
    by_size.reserve(streams.size());
    for (std::size_t i = 0; i < streams.size(); ++i) by_size.emplace_back(stream_input_size(streams[i], files), i);
    std::stable_sort(by_size.begin(), by_size.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });

    std::vector<double> stream_ms(streams.size(), 0.0);
    // While a stream is encoded its worker holds a copy of its input and the candidate encodings
    // (each up to the input's size) at once: no more workers start than the budget holds with that.
    const std::uint64_t largest = by_size.empty() ? 0 : by_size.front().first;
    // Each worker also keeps zlib's work areas from stream to stream.
    const std::uint64_t worker_bytes =
        largest > (UINT64_MAX - ZLIB_POOL_KEPT_MOST) / ENCODING_COPIES ? UINT64_MAX : largest * ENCODING_COPIES + ZLIB_POOL_KEPT_MOST;
    parallel_for(
        by_size.size(),
        [&](std::size_t k) {
            const std::size_t s = by_size[k].second;
            const auto stream_start = MonotonicClock::now();
            encode_stream(streams[s], files, dataset, options, api);
            stream_ms[s] = elapsed_ms(stream_start);
        },
        worker_bytes);
    if (!timing) return;
    for (std::size_t s = 0; s < streams.size(); ++s) {
        if (double* bucket = route_bucket(*timing, streams[s])) *bucket += stream_ms[s];
        timing->family_elapsed_ms[streams[s].route] += stream_ms[s];
    }
}

}  // namespace

void sort_routed_files_by_path_hash(std::vector<RoutedFile>& files) {
    std::sort(files.begin(), files.end(), [](const RoutedFile& a, const RoutedFile& b) {
        if (a.path_hash != b.path_hash) return a.path_hash < b.path_hash;
        return a.path < b.path;
    });
}

void sort_bundle_streams_by_key_hash(std::vector<BundleStream>& streams) {
    struct Keyed {
        std::string key_hash;
        std::size_t position = 0;
    };
    std::vector<Keyed> order;
    order.reserve(streams.size());
    for (std::size_t i = 0; i < streams.size(); ++i) order.push_back(Keyed{sha256_hex_string(streams[i].scope_key), i});
    std::sort(order.begin(), order.end(), [&](const Keyed& a, const Keyed& b) {
        if (a.key_hash != b.key_hash) return a.key_hash < b.key_hash;
        const std::string& key_a = streams[a.position].scope_key;
        const std::string& key_b = streams[b.position].scope_key;
        if (key_a != key_b) return key_a < key_b;
        return a.position < b.position;
    });
    std::vector<BundleStream> sorted;
    sorted.reserve(streams.size());
    for (const Keyed& keyed : order) sorted.push_back(std::move(streams[keyed.position]));
    streams = std::move(sorted);
}

std::string bundle_group_key(const RoutedFile& file, const BundleOptions& options) {
    std::string key = options.auto_mixed_mode ? file.route + "|" : std::string();
    if (options.grouping == GROUPING_EXTENSION_GLOBAL) {
        key += "ext|" + file.extension;
    } else if (options.grouping == GROUPING_FOLDER_ONLY) {
        key += "folder|" + file.folder;
    } else if (options.grouping == GROUPING_GLOBAL_BUNDLE) {
        key += "global";
    } else {
        key += sha256_hex_string(file.folder) + "|" + file.extension + "|" + file.folder;
    }
    return key;
}

namespace {

// Routing, in path order, so the first path that breaks a rule is the one reported (a parallel
// routing reports the failure of the lowest index).
std::vector<RoutedFile> route_files_in_path_order(const DatasetFiles& dataset, const BundleOptions& options,
                                                  PackTiming* timing, PackResult& result) {
    const auto phase_start = MonotonicClock::now();
    std::vector<const DatasetFiles::value_type*> inputs;
    inputs.reserve(dataset.size());
    for (const auto& entry : dataset) inputs.push_back(&entry);
    std::vector<RoutedFile> files(inputs.size());
    std::vector<RouteTimes> route_times(inputs.size());
    parallel_for(inputs.size(), [&](std::size_t i) {
        files[i] = route_file(inputs[i]->first, inputs[i]->second, options, timing != nullptr, route_times[i]);
    });
    for (std::size_t i = 0; i < files.size(); ++i) {
        const RoutedFile& file = files[i];
        result.input_bytes = checked_add(result.input_bytes, file.size);
        if (timing) {
            timing->path_validation_ms += route_times[i].path_validation_ms;
            timing->autodetect_ms += route_times[i].autodetect_ms;
            timing->family_file_count[file.route] += 1;
            timing->family_input_bytes[file.route] += file.size;
        }
    }
    if (timing) timing->family_assignment_ms = elapsed_ms(phase_start);
    return files;
}

// The dataset digest, from the file digests routing took: the files must still be in path order.
std::string dataset_digest_of_routed_files(const std::vector<RoutedFile>& files, PackTiming* timing) {
    const auto phase_start = MonotonicClock::now();
    std::vector<DatasetDigestRow> digest_rows;
    digest_rows.reserve(files.size());
    for (const RoutedFile& file : files) digest_rows.push_back(DatasetDigestRow{file.path, file.size, file.data_sha256});
    std::string digest = dataset_sha256_from_digests(digest_rows);
    if (timing) timing->hash_ms = elapsed_ms(phase_start);
    return digest;
}

// Puts the files in the order the archive names them and groups the bundle candidates by key.
std::map<std::string, std::vector<std::uint64_t>> group_bundle_members(std::vector<RoutedFile>& files,
                                                                       const BundleOptions& options) {
    sort_routed_files_by_path_hash(files);
    for (std::size_t i = 0; i < files.size(); ++i) files[i].index = i;
    std::map<std::string, std::vector<std::uint64_t>> groups;
    for (const RoutedFile& file : files) {
        if (file.bundle_eligible) groups[bundle_group_key(file, options)].push_back(file.index);
    }
    return groups;
}

// Membership and scope keys settle the stream order before anything is encoded, so each
// stream's bytes go straight into the payload in their final place.
std::vector<BundleStream> streams_in_archive_order(std::map<std::string, std::vector<std::uint64_t>> groups,
                                                   const std::vector<RoutedFile>& files,
                                                   const BundleOptions& options) {
    std::vector<BundleStream> streams;
    std::vector<bool> placed(files.size(), false);
    make_bundle_streams(groups, files, options, streams, placed);
    groups.clear();
    make_passthrough_streams(files, options, streams, placed);
    sort_bundle_streams_by_key_hash(streams);
    for (std::size_t i = 0; i < streams.size(); ++i) streams[i].index = i;
    return streams;
}

void count_encoded_streams(const std::vector<BundleStream>& streams, const std::vector<RoutedFile>& files,
                           PackTiming* timing, PackResult& result) {
    for (const BundleStream& stream : streams) {
        result.method_counts[stream.payload.method] += 1;
        if (stream.is_bundle) {
            result.bundle_file_count += stream.members.size();
            for (const std::uint64_t member : stream.members) {
                result.bundle_input_bytes += files[static_cast<std::size_t>(member)].size;
            }
        }
        if (timing) timing->family_archive_bytes[stream.route] += stream.encoded_size;
    }
}

std::string semantic_plan_hash_of(const std::vector<BundleStream>& streams, const std::vector<RoutedFile>& files,
                                  const BundleOptions& options) {
    std::vector<BundleMemberRow> rows = build_p7b_member_rows(streams, files);
    sort_member_rows_by_stream_then_path(rows);
    std::unordered_map<std::string_view, std::string_view> digest_by_path;
    digest_by_path.reserve(files.size());
    for (const RoutedFile& file : files) digest_by_path.emplace(file.path, file.data_sha256);
    const FileDigestLookup digest_of = [&](std::string_view path) -> std::string_view {
        const auto found = digest_by_path.find(path);
        if (found == digest_by_path.end()) fail(std::string(MSG_INVALID_MAP_KEY));
        return found->second;
    };
    return sha256_hex_string(build_p7b_plan_text(rows, digest_of, options));
}

std::vector<Bytes> take_stream_payloads(std::vector<BundleStream>& streams) {
    std::vector<Bytes> payload;
    payload.reserve(streams.size());
    for (BundleStream& stream : streams) payload.push_back(std::move(stream.payload.bytes));
    return payload;
}

// Every thread the pack runs on stays, charged, until it ends, each keeping zlib's work areas: it
// runs on no more than the budget holds beside the folder and its encoding (up to the folder
// again), and the threads the walk started past those end here. So where one thread fits, any
// thread count does, and writes the same bytes.
void run_on_the_workers_the_budget_holds(const DatasetFiles& dataset, std::optional<ScopedWorkerLimit>& fewer_workers) {
    std::uint64_t folder_bytes = 0;
    for (const auto& entry : dataset) folder_bytes = checked_add(folder_bytes, entry.second.size());
    const std::size_t wanted = parallel_worker_limit();
    const std::size_t workers = workers_the_budget_holds(wanted, ZLIB_POOL_KEPT_MOST, folder_bytes);
    if (workers < wanted) {
        end_workers_beyond(workers - 1);
        fewer_workers.emplace(workers);
    }
}

}  // namespace

PackResult pack_p7b_archive(std::vector<DatasetEntry> entries, const ArchiveDestination& archive,
                            const BundleOptions& options, bool verify, PackTiming* timing,
                            MonotonicClock::time_point start) {
    PackResult result;
    result.archive_path = archive.path;
    result.small_file_threshold = options.small_file_threshold;

    const auto phase_start = MonotonicClock::now();
    DatasetFiles dataset = dataset_files_from_entries(std::move(entries));
    if (timing) timing->path_canonicalization_ms = elapsed_ms(phase_start);
    std::optional<ScopedWorkerLimit> fewer_workers;
    run_on_the_workers_the_budget_holds(dataset, fewer_workers);

    std::vector<RoutedFile> files = route_files_in_path_order(dataset, options, timing, result);
    result.decoded_sha256 = dataset_digest_of_routed_files(files, timing);
    std::map<std::string, std::vector<std::uint64_t>> groups = group_bundle_members(files, options);

    const ZlibBinding zlib;
    const auto encode_start = MonotonicClock::now();
    std::vector<BundleStream> streams = streams_in_archive_order(std::move(groups), files, options);
    encode_streams(streams, files, dataset, options, zlib, timing);
    if (timing) timing->payload_encode_ms = elapsed_ms(encode_start);
    DatasetFiles().swap(dataset);
    release_free_memory(result.input_bytes);

    count_encoded_streams(streams, files, timing, result);
    result.semantic_plan_hash = semantic_plan_hash_of(streams, files, options);
    write_p7b_archive(archive, options, files, streams, take_stream_payloads(streams), verify, timing, start, result);

    result.file_count = files.size();
    result.bundle_count = streams.size();
    if (options.auto_mixed_mode) result.routed_files = std::move(files);
    result.pack_ms = elapsed_ms(start);
    return result;
}

AutoMixedPlan auto_mixed_plan_of_pack(const PackResult& result) {
    std::vector<const RoutedFile*> by_path;
    by_path.reserve(result.routed_files.size());
    for (const RoutedFile& file : result.routed_files) by_path.push_back(&file);
    std::sort(by_path.begin(), by_path.end(), [](const RoutedFile* a, const RoutedFile* b) { return a->path < b->path; });
    std::vector<AutoMixedPlanFile> rows;
    rows.reserve(by_path.size());
    for (const RoutedFile* file : by_path) {
        AutoMixedPlanFile row;
        row.path = file->path;
        row.size = file->size;
        row.sha256 = file->data_sha256;
        row.extension = file->extension;
        row.content_family = file->content_family;
        row.decision.selected_family = file->route;
        row.decision.selected_method = file->method;
        row.decision.reason = file->reason;
        rows.push_back(std::move(row));
    }
    return build_auto_mixed_plan_of_files(std::move(rows), result.decoded_sha256, AUTO_MIXED_THRESHOLD);
}

PackResult pack_p7b_archive_scheduled(const std::filesystem::path& dataset_root, const ArchiveDestination& archive,
                                      const BundleOptions& options, std::string_view order_key, bool verify,
                                      PackTiming* timing) {
    const auto start = MonotonicClock::now();
    std::vector<DatasetEntry> entries = read_dataset_scheduled(dataset_root, order_key);
    if (timing) {
        const double walk_ms = elapsed_ms(start);
        timing->scan_ms = walk_ms;
        timing->file_read_ms = walk_ms;
    }
    return pack_p7b_archive(std::move(entries), archive, options, verify, timing, start);
}

}  // namespace vurn
