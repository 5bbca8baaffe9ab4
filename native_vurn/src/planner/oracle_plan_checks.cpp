// Sanity checks of an outside support-cut plan document, run once before any chunk is encoded.
// The table checks add no cost per byte: one pass over the rows, a bit per payload stream id, one
// step per delta link. Proving the files against the input hashes it once more, on every core.
#include "planner/oracle_plan_checks.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "format/archive_manifest_keys.hpp"
#include "format/archive_paths.hpp"
#include "format/byte_encodings.hpp"
#include "format/compact_manifest.hpp"
#include "platform/error.hpp"
#include "format/manifest_fields.hpp"
#include "format/payload_methods.hpp"
#include "format/sha256.hpp"
#include "platform/thread_pool.hpp"
#include "vurn/manifest.hpp"

namespace vurn {
namespace {

// 2^64 as a double: the first whole number that no longer fits an unsigned 64-bit integer.
constexpr double PLAN_INTEGER_LIMIT = 18446744073709551616.0;

// Where a value sits in the plan; the text is only built when a check fails.
struct PlanPlace {
    std::string_view table;
    std::size_t row = 0;
    std::string_view key;
};

std::string location_of(const PlanPlace& place, const std::size_t* element = nullptr) {
    std::string location = std::string(place.table) + "[" + std::to_string(place.row) + "]." + std::string(place.key);
    if (element) location += "[" + std::to_string(*element) + "]";
    return location;
}

[[noreturn]] void fail_not_integer(const PlanPlace& place, const std::size_t* element = nullptr) {
    fail(oracle_plan_not_integer_message(location_of(place, element)));
}

// A digest the manifest carries, which a reader compares as text with the one it computes.
void required_digest(const Json& row, const PlanPlace& place) {
    if (!is_lower_hex64(json_as_string_ref(json_at(row, std::string(place.key)))))
        fail(MSG_ORACLE_PLAN_DIGEST_NOT_HEX64, location_of(place));
}

// The probe features the JSON manifest copies as they stand.
constexpr std::string_view COPIED_PROBE_FEATURES[] = {"ascii_utf8_score",       "byte_entropy",
                                                      "cross_file_similarity",  "numeric_csv_like_score",
                                                      "repetition_score",       "similarity_to_previous_chunks",
                                                      "zero_run_score"};

void required_number(const Json& row, const PlanPlace& place) {
    if (!json_at(row, std::string(place.key)).is_number()) fail(MSG_ORACLE_PLAN_NOT_NUMBER, location_of(place));
}

// A number member that must be present; returns its value.
std::uint64_t required_integer(const Json& row, const PlanPlace& place) {
    const double number = json_as_number(json_at(row, std::string(place.key)));
    if (!is_plan_integer(number)) fail_not_integer(place);
    return json_number_to_u64(number);
}

// A member that must be present, as null or an integer.
void required_integer_or_null(const Json& row, const PlanPlace& place) {
    const Json& value = json_at(row, std::string(place.key));
    if (value.is_null()) return;
    if (!is_plan_integer(json_as_number(value))) fail_not_integer(place);
}

void required_integer_array(const Json& row, const PlanPlace& place) {
    const JsonArray& items = json_as_array(json_at(row, std::string(place.key)));
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!is_plan_integer(json_as_number(items[i]))) fail_not_integer(place, &i);
    }
}

// Support and checkpoint rows are copied into the JSON manifest as they stand and only the
// compact writer converts their numbers, so only numbers that are there are checked here.
void present_integer(const Json& row, const PlanPlace& place) {
    const JsonObject& members = json_as_object(row);
    const auto found = members.find(std::string(place.key));
    if (found == members.end() || !found->second.is_number()) return;
    if (!is_plan_integer(json_as_number(found->second))) fail_not_integer(place);
}

void present_integer_array(const Json& row, const PlanPlace& place) {
    const JsonObject& members = json_as_object(row);
    const auto found = members.find(std::string(place.key));
    if (found == members.end() || !found->second.is_array()) return;
    const JsonArray& items = json_as_array(found->second);
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].is_number() && !is_plan_integer(json_as_number(items[i]))) fail_not_integer(place, &i);
    }
}

void check_plan_path(const Json& row) { validate_archive_path(json_as_string_ref(json_at(row, "path"))); }

// The file flags go into the manifest as they are, where the reports read them as an object whose
// families and selection reason are texts, and every reader refuses a control byte in them.
void check_plan_flags(const Json& row, std::size_t index) {
    const JsonObject& members = json_as_object(row);
    const auto flags = members.find("metadata_flags");
    if (flags == members.end()) return;
    const std::string location = "file_table[" + std::to_string(index) + "].metadata_flags";
    if (!flags->second.is_object()) fail(MSG_ORACLE_PLAN_NOT_OBJECT, location);
    for (const auto& [name, value] : json_as_object(flags->second)) {
        if (value.is_string() && has_control_byte(json_as_string_ref(value))) {
            fail(MSG_ORACLE_PLAN_CONTROL_TEXT, location + "." + std::string(name.view()));
        }
        const bool read_as_text = name.view() == manifest_key::family || name.view() == manifest_key::selected_family ||
                                  name.view() == manifest_key::selection_reason;
        if (read_as_text && !value.is_string()) fail(MSG_ORACLE_PLAN_NOT_TEXT, location + "." + std::string(name.view()));
    }
}

// The reader follows a delta's base through the chunk table, where a chunk's stream comes from the
// last chunk_plan row of its id, until a chunk of another method; a chain that comes back to a
// chunk on it never ends, and the reader refuses the archive. Each chunk is walked once.
void check_delta_chains(const JsonArray& chunk_plan) {
    struct Link {
        std::size_t row = 0;
        bool delta = false;
        std::uint64_t base = 0;
        enum : std::uint8_t { unseen, on_walk, done } state = unseen;
    };
    std::unordered_map<std::uint64_t, Link> links;
    links.reserve(chunk_plan.size());
    for (std::size_t i = 0; i < chunk_plan.size(); ++i) {
        const Json& row = chunk_plan[i];
        const Json& method = json_at(row, "method");
        const Json& base = json_at(row, "base_chunk_id");
        // A delta row without a base fails when it is encoded, with the packer's own message.
        const bool delta = method.is_string() && json_as_string_ref(method) == PAYLOAD_METHOD_DELTA_BASE_RESIDUAL &&
                           !base.is_null();
        links[json_as_u64(json_at(row, "chunk_id"))] = Link{i, delta, delta ? json_as_u64(base) : 0};
    }
    std::vector<Link*> walk;
    for (const Json& row : chunk_plan) {
        Link* link = &links.at(json_as_u64(json_at(row, "chunk_id")));
        while (link->delta && link->state == Link::unseen) {
            link->state = Link::on_walk;
            walk.push_back(link);
            const auto base = links.find(link->base);
            if (base == links.end()) break;  // no chunk_plan row: the encoder refuses the base
            if (base->second.state == Link::on_walk) {
                fail(MSG_ORACLE_PLAN_DELTA_CYCLE, location_of({"chunk_plan", link->row, "base_chunk_id"}));
            }
            link = &base->second;
        }
        for (Link* walked : walk) walked->state = Link::done;
        walk.clear();
    }
}

}  // namespace

std::string oracle_plan_not_integer_message(std::string_view location) {
    return std::string(MSG_ORACLE_PLAN_NOT_INTEGER) + std::string(location);
}

bool is_lower_hex64(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool is_plan_integer(double number) {
    return std::isfinite(number) && number >= 0 && number < PLAN_INTEGER_LIMIT && std::trunc(number) == number;
}

std::uint64_t oracle_plan_integer(const Json& value, std::string_view location) {
    const double number = json_as_number(value);
    if (!is_plan_integer(number)) fail(oracle_plan_not_integer_message(location));
    return json_number_to_u64(number);
}

std::string oracle_plan_hash(const Json& plan) {
    const JsonObject& canonical = json_as_object(json_at(plan, "canonical_archive"));
    const auto found = canonical.find("compression_plan_hash");
    if (found == canonical.end()) fail(std::string(MSG_INVALID_MAP_KEY));
    std::string hash = json_as_string(found->second);
    if (!is_lower_hex64(hash)) fail(std::string(MSG_ORACLE_PLAN_HASH_NOT_HEX64));
    return hash;
}

void check_oracle_plan_tables(const Json& plan) {
    const JsonArray& files = json_as_array(json_at(plan, "file_table"));
    for (std::size_t i = 0; i < files.size(); ++i) {
        const Json& row = files[i];
        check_plan_path(row);
        check_plan_flags(row, i);
        required_integer(row, {"file_table", i, "file_id"});
        required_integer(row, {"file_table", i, "size"});
        required_integer_array(row, {"file_table", i, "chunk_ids"});
        required_digest(row, {"file_table", i, "sha256"});
    }

    const JsonArray& probes = json_as_array(json_at(plan, "probe_summary"));
    for (std::size_t i = 0; i < probes.size(); ++i) {
        const Json& row = probes[i];
        check_plan_path(row);
        required_integer(row, {"probe_summary", i, "chunk_id"});
        required_integer(row, {"probe_summary", i, "offset"});
        required_integer(row, {"probe_summary", i, "size"});
        required_digest(row, {"probe_summary", i, "sha256"});
        for (const std::string_view feature : COPIED_PROBE_FEATURES) required_number(row, {"probe_summary", i, feature});
    }

    const JsonArray& chunk_plan = json_as_array(json_at(plan, "chunk_plan"));
    std::vector<bool> stream_used(chunk_plan.size(), false);
    for (std::size_t i = 0; i < chunk_plan.size(); ++i) {
        const Json& row = chunk_plan[i];
        required_integer(row, {"chunk_plan", i, "chunk_id"});
        const std::uint64_t stream_id = required_integer(row, {"chunk_plan", i, "payload_stream_id"});
        required_integer(row, {"chunk_plan", i, "checkpoint_id"});
        required_integer_or_null(row, {"chunk_plan", i, "base_chunk_id"});
        required_integer_or_null(row, {"chunk_plan", i, "support_id"});
        // Every row fills one slot of a table as long as the rows, so a stream id that is in
        // range and used once also leaves no slot empty.
        if (stream_id >= stream_used.size()) fail(std::string(MSG_PAYLOAD_STREAM_OUTSIDE_VECTOR));
        if (stream_used[static_cast<std::size_t>(stream_id)]) {
            fail(std::string(MSG_ORACLE_PLAN_STREAM_REUSED) + std::to_string(stream_id));
        }
        stream_used[static_cast<std::size_t>(stream_id)] = true;
    }
    check_delta_chains(chunk_plan);

    const JsonArray& supports = json_as_array(json_at(plan, "support_cut_table"));
    for (std::size_t i = 0; i < supports.size(); ++i) {
        present_integer(supports[i], {"support_cut_table", i, "support_id"});
        present_integer(supports[i], {"support_cut_table", i, "canonical_medoid_chunk_id"});
        present_integer_array(supports[i], {"support_cut_table", i, "member_chunk_ids"});
    }

    const JsonArray& checkpoints = json_as_array(json_at(plan, "checkpoint_table"));
    for (std::size_t i = 0; i < checkpoints.size(); ++i) {
        present_integer(checkpoints[i], {"checkpoint_table", i, "checkpoint_id"});
        present_integer_array(checkpoints[i], {"checkpoint_table", i, "member_chunk_ids"});
    }
}

void check_oracle_plan_restores(const Json& plan, const OracleChunkSlices& slices, std::string_view dataset_digest) {
    const JsonArray& files = json_as_array(json_at(plan, "file_table"));
    std::vector<std::vector<ByteView>> pieces(files.size());
    std::unordered_set<std::uint64_t> file_chunks;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const JsonArray& ids = json_as_array(json_at(files[i], "chunk_ids"));
        const std::uint64_t size = json_as_u64(json_at(files[i], "size"));
        std::uint64_t total = 0;  // never above size, so no sum wraps
        for (std::size_t j = 0; j < ids.size(); ++j) {
            const auto slice = slices.find(json_as_u64(ids[j]));
            if (slice == slices.end()) {
                fail(MSG_ORACLE_PLAN_CHUNK_NOT_PROBED, location_of({"file_table", i, "chunk_ids"}, &j));
            }
            if (slice->second.size() > size - total) fail(MSG_ORACLE_PLAN_FILE_SIZE, location_of({"file_table", i, "size"}));
            total += slice->second.size();
            pieces[i].push_back(slice->second);
            file_chunks.insert(slice->first);
        }
        if (total != size) fail(MSG_ORACLE_PLAN_FILE_SIZE, location_of({"file_table", i, "size"}));
    }
    const JsonArray& chunk_plan = json_as_array(json_at(plan, "chunk_plan"));
    for (std::size_t i = 0; i < chunk_plan.size(); ++i) {
        const Json& method = json_at(chunk_plan[i], "method");
        const Json& base = json_at(chunk_plan[i], "base_chunk_id");
        if (method.is_string() && json_as_string_ref(method) == PAYLOAD_METHOD_DELTA_BASE_RESIDUAL && !base.is_null() &&
            !file_chunks.contains(json_as_u64(base)))
            fail(MSG_ORACLE_PLAN_BASE_IN_NO_FILE, location_of({"chunk_plan", i, "base_chunk_id"}));
    }

    std::vector<Sha256Digest> digests(files.size());
    parallel_for(files.size(), [&](std::size_t i) {
        Sha256Context context;
        sha256_init(context);
        for (const ByteView piece : pieces[i]) sha256_update(context, piece.data(), piece.size());
        digests[i] = sha256_final(context);
    });
    std::vector<DatasetDigestRow> rows(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string& digest = json_as_string_ref(json_at(files[i], "sha256"));
        if (to_hex(digests[i].data(), digests[i].size()) != digest) {
            fail(MSG_ORACLE_PLAN_FILE_DIGEST, location_of({"file_table", i, "sha256"}));
        }
        rows[i] = DatasetDigestRow{json_as_string_ref(json_at(files[i], "path")), json_as_u64(json_at(files[i], "size")),
                                   digest};
    }
    // A repeated or missing path, or a file the input does not hold, gives another dataset digest.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const DatasetDigestRow& a, const DatasetDigestRow& b) { return a.path < b.path; });
    if (dataset_sha256_from_digests(rows) != dataset_digest) fail(std::string(MSG_ORACLE_PLAN_DATASET));
}

void check_oracle_plan_compact_texts(const Json& plan, std::uint64_t manifest_size) {
    if (compact_manifest_copied_text_bytes(plan) > manifest_text_budget(manifest_size))
        fail(std::string(MSG_ORACLE_PLAN_COMPACT_TEXTS));
}

}  // namespace vurn
