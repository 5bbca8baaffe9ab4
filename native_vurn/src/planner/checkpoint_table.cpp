// Checkpoint table: the file, folder, epoch and similarity-cluster checkpoints of a plan, and
// the lookup of a chunk's checkpoint. The planner asks once per chunk, so it builds an index of
// the table once instead of scanning it per question.
#include "planner/checkpoint_table.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include "format/sha256.hpp"

namespace vurn {
namespace {

// Builds a JSON table that groups chunk ids into checkpoints and answers which checkpoint a chunk
// belongs to. Four passes append file, folder, epoch and cluster entries in that order, drawing
// ids from one running counter, so an extra entry in an early pass shifts every later id. The
// first three passes walk their input in a hash-based order, while clusters keep the order given.
// Lookups either scan the table or use an index built from it, with the same answers. The sort
// helpers at the end apply the same orderings to callers' own lists.
constexpr int SCOPE_NUMBER_DIGITS = 4;

// next_id is taken by reference and advanced once per entry, which keeps ids consecutive across
// all scopes.
void append_entry(JsonArray& table, std::uint64_t& next_id, std::vector<std::uint64_t> members,
                  std::string scope_key, std::string_view scope_type) {
    JsonObject entry;
    entry.emplace("checkpoint_id", json_from_u64(next_id++));
    entry.emplace("member_chunk_ids", json_array_from_u64s(members));
    entry.emplace("scope_key", Json(std::move(scope_key)));
    entry.emplace("scope_type", Json(scope_type));
    table.emplace_back(std::move(entry));
}

}  // namespace

std::string checkpoint_scope_number(std::string_view prefix, std::uint64_t number) {
    std::string digits = std::to_string(number);
    // Pads to four digits but never cuts: 7 becomes 0007, while 12345 stays whole. Keys therefore
    // sort as text in number order only up to 9999.
    if (digits.size() < SCOPE_NUMBER_DIGITS) digits.insert(0, SCOPE_NUMBER_DIGITS - digits.size(), '0');
    return std::string(prefix) + digits;
}

void close_epoch_checkpoint(EpochState& state, JsonArray& table) {
    // With nothing open, neither a checkpoint id nor an epoch number is used up, so closing twice
    // in a row adds no empty entry.
    if (state.open_ids.empty()) return;
    std::sort(state.open_ids.begin(), state.open_ids.end());
    append_entry(table, state.next_checkpoint_id, std::move(state.open_ids),
                 checkpoint_scope_number("epoch_", state.next_epoch++), CHECKPOINT_SCOPE_EPOCH);
    state.open_ids.clear();
    // The byte sum must be reset together with the ids; otherwise the next chunk would close its
    // epoch at once.
    state.byte_sum = 0;
}

Json build_checkpoint_table(const std::vector<PlanFile>& files, const std::vector<PlanChunk>& chunks,
                            const ClusterList& clusters, std::uint64_t epoch_byte_budget) {
    JsonArray table;
    // Besides the open epoch, this holds the checkpoint counter that all four passes share.
    EpochState state;

    std::vector<const PlanFile*> file_order;
    file_order.reserve(files.size());
    for (const PlanFile& file : files) file_order.push_back(&file);
    // The path breaks ties between equal hashes, so the order does not depend on how files was
    // arranged.
    std::sort(file_order.begin(), file_order.end(), [](const PlanFile* a, const PlanFile* b) {
        return std::tie(a->path_hash, a->path) < std::tie(b->path_hash, b->path);
    });
    for (const PlanFile* file : file_order) {
        // A file's chunk ids keep the order stored in the file, unlike those of the other three
        // scopes, which are sorted.
        append_entry(table, state.next_checkpoint_id, file->chunk_ids, file->path, CHECKPOINT_SCOPE_FILE);
    }

    std::map<std::string, std::vector<std::uint64_t>> folders;
    for (const PlanChunk& chunk : chunks) folders[chunk.folder_layer].push_back(chunk.chunk_id);
    // The pointers refer to keys of folders. They stay valid because map nodes do not move and no
    // folder is added or erased after this.
    std::vector<std::pair<std::string, const std::string*>> folder_order;  // (sha256 hex, folder)
    folder_order.reserve(folders.size());
    for (const auto& [folder, ids] : folders) folder_order.emplace_back(sha256_hex_string(folder), &folder);
    std::sort(folder_order.begin(), folder_order.end());
    for (const auto& [hash, folder] : folder_order) {
        // Moves out only the id list; the key stays in the map, so *folder can still be read for
        // the entry below.
        std::vector<std::uint64_t> ids = std::move(folders[*folder]);
        std::sort(ids.begin(), ids.end());
        append_entry(table, state.next_checkpoint_id, std::move(ids), *folder, CHECKPOINT_SCOPE_FOLDER);
    }

    std::vector<const PlanChunk*> chunk_order;
    chunk_order.reserve(chunks.size());
    for (const PlanChunk& chunk : chunks) chunk_order.push_back(&chunk);
    std::sort(chunk_order.begin(), chunk_order.end(), [](const PlanChunk* a, const PlanChunk* b) {
        return std::tie(a->key_hash, a->chunk_id) < std::tie(b->key_hash, b->chunk_id);
    });
    for (const PlanChunk* chunk : chunk_order) {
        state.open_ids.push_back(chunk->chunk_id);
        state.byte_sum += chunk->size;
        // The budget is checked after the chunk is added, so an epoch can exceed it. With a budget
        // of 100, sizes 60, 50 and 30 give one epoch of 110 bytes and leave 30 open. A budget of 0
        // closes an epoch after every chunk.
        if (state.byte_sum >= epoch_byte_budget) close_epoch_checkpoint(state, table);
    }
    // Closes the last epoch, which may be below the budget; it does nothing if the final chunk has
    // just closed one.
    close_epoch_checkpoint(state, table);

    for (std::size_t i = 0; i < clusters.size(); ++i) {
        std::vector<std::uint64_t> ids = clusters[i];
        std::sort(ids.begin(), ids.end());
        // The key carries the cluster's position in the list. An empty cluster still gets an
        // entry, so the numbers keep matching those positions.
        append_entry(table, state.next_checkpoint_id, std::move(ids), checkpoint_scope_number("cluster_", i),
                     CHECKPOINT_SCOPE_CLUSTER);
    }
    return Json(std::move(table));
}

// Walks the entries in table order and returns the first match. With prefer_cluster, a chunk in no
// cluster falls back to its file checkpoint; 0 is returned when no entry holds the chunk.
std::uint64_t find_checkpoint_for_chunk(const Json& table, std::uint64_t chunk_id, bool prefer_cluster) {
    // Returns a pointer into the table so that null can mean not found, whatever the id's value.
    const auto scan = [&](std::string_view scope) -> const Json* {
        for (const Json& entry : json_as_array(table)) {
            if (json_as_string_ref(json_at(entry, "scope_type")) != scope) continue;
            for (const Json& member : json_as_array(json_at(entry, "member_chunk_ids"))) {
                if (json_as_u64(member) == chunk_id) return &json_at(entry, "checkpoint_id");
            }
        }
        return nullptr;
    };
    if (prefer_cluster) {
        if (const Json* id = scan(CHECKPOINT_SCOPE_CLUSTER)) return json_as_u64(*id);
    }
    if (const Json* id = scan(CHECKPOINT_SCOPE_FILE)) return json_as_u64(*id);
    return 0;
}

CheckpointIndex build_checkpoint_index(const Json& table) {
    CheckpointIndex index;
    for (const Json& entry : json_as_array(table)) {
        const std::string& scope = json_as_string_ref(json_at(entry, "scope_type"));
        // Folder and epoch entries are left out because lookups only ask for file and cluster
        // checkpoints.
        auto* target = scope == CHECKPOINT_SCOPE_FILE      ? &index.file_checkpoint
                       : scope == CHECKPOINT_SCOPE_CLUSTER ? &index.cluster_checkpoint
                                                           : nullptr;
        if (target == nullptr) continue;
        const JsonArray& members = json_as_array(json_at(entry, "member_chunk_ids"));
        // Skipped before checkpoint_id is read, since an entry without members can never answer a
        // lookup.
        if (members.empty()) continue;
        const std::uint64_t checkpoint_id = json_as_u64(json_at(entry, "checkpoint_id"));
        // The first entry that holds a chunk answers for it, as a scan from the start would.
        for (const Json& member : members) target->emplace(json_as_u64(member), checkpoint_id);
    }
    return index;
}

// Must keep the same preference, fallback and 0 result as find_checkpoint_for_chunk, or the two
// lookups would disagree.
std::uint64_t find_checkpoint_in_index(const CheckpointIndex& index, std::uint64_t chunk_id, bool prefer_cluster) {
    if (prefer_cluster) {
        const auto found = index.cluster_checkpoint.find(chunk_id);
        if (found != index.cluster_checkpoint.end()) return found->second;
    }
    const auto found = index.file_checkpoint.find(chunk_id);
    return found != index.file_checkpoint.end() ? found->second : 0;
}

// Uses the same key as the file pass of build_checkpoint_table, so the sorted files line up with
// the file entries.
void sort_plan_files_by_path_hash(std::vector<PlanFile>& files) {
    std::sort(files.begin(), files.end(), [](const PlanFile& a, const PlanFile& b) {
        return std::tie(a.path_hash, a.path) < std::tie(b.path_hash, b.path);
    });
}

void sort_folders_by_sha256(std::vector<std::string>& folders) {
    std::vector<std::pair<std::string, std::string>> keyed;
    keyed.reserve(folders.size());
    // The hash is computed before the string is moved: std::move is only a cast, and the move
    // itself happens inside emplace_back, after both arguments are evaluated.
    for (std::string& folder : folders) keyed.emplace_back(sha256_hex_string(folder), std::move(folder));
    std::sort(keyed.begin(), keyed.end());
    // The strings in folders were moved from above; every one is given a new value here.
    for (std::size_t i = 0; i < keyed.size(); ++i) folders[i] = std::move(keyed[i].second);
}

// The same order in which build_checkpoint_table fills its epochs, with the chunk id deciding
// between equal key hashes.
void sort_plan_chunks_by_key_hash(std::vector<PlanChunk>& chunks) {
    std::sort(chunks.begin(), chunks.end(), [](const PlanChunk& a, const PlanChunk& b) {
        return std::tie(a.key_hash, a.chunk_id) < std::tie(b.key_hash, b.chunk_id);
    });
}

}  // namespace vurn
