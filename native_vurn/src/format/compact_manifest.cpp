// The compact manifest: a varint encoding of the checkpointed plan's files, chunks, supports and
// checkpoints and of the payload streams, with texts stored once in a sorted string table. The
// reader rebuilds the manifest document, so the index and decoders never see the encoding.

#include "format/compact_manifest.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>
#include <utility>

#include "format/byte_encodings.hpp"
#include "platform/error.hpp"
#include "format/manifest_fields.hpp"
#include "format/payload_methods.hpp"
#include "format/sha256.hpp"
#include "format/memory_refusal.hpp"
#include "format/string_table.hpp"

namespace vurn {
namespace {

// A name's position is its code in a checkpoint record: compact_scope_code searches this array and
// compact_scope_name indexes it, so "epoch" is stored as 2. Reordering the names would change what
// manifests already written decode to; a new scope has to go at the end.
constexpr std::array<std::string_view, 4> SCOPE_NAMES = {"file", "folder", "epoch", "similarity_cluster"};

// Fewest bytes a record of each table can take; bounds what a hostile count may reserve.
constexpr std::uint64_t MIN_FILE_RECORD_BYTES = 6 + COMPACT_DIGEST_SIZE;
// Eleven fields of at least one byte each (chunk id, file and offset differences, size, two string
// indices, method, stream, support, checkpoint, base) plus the raw digest. A field added to the
// record changes this sum.
constexpr std::uint64_t MIN_CHUNK_RECORD_BYTES = 11 + COMPACT_DIGEST_SIZE;
// Nine one-byte minimums: support id, three string indices, medoid, member count, pressure, the
// selected byte and the candidate code. An empty member list adds nothing after its count.
constexpr std::uint64_t MIN_SUPPORT_RECORD_BYTES = 9;
// Id, scope byte, scope key index and member count, each at its shortest.
constexpr std::uint64_t MIN_CHECKPOINT_RECORD_BYTES = 4;
constexpr std::uint64_t MIN_STREAM_RECORD_BYTES = 6 + COMPACT_DIGEST_SIZE;

// ---- writer helpers

// A member the writer needs from an object whose absence the standard map lookup reports.
const Json& required_member(const Json& object, std::string_view key) {
    const JsonObject& members = json_as_object(object);
    const auto found = members.find(key);
    // A missing key ends the write here, so callers can use the returned reference without a test.
    if (found == members.end()) fail(std::string(MSG_INVALID_MAP_KEY));
    return found->second;
}

// Support rows may lack their text keys; the empty text stands in.
std::string_view optional_text(const Json& row, std::string_view key) {
    const JsonObject& members = json_as_object(row);
    const auto found = members.find(key);
    // The empty view can still be turned into an index, because build_compact_string_table adds
    // the empty text to every table.
    if (found == members.end()) return {};
    return json_as_string_ref(found->second);
}

const Json* optional_member(const Json& row, std::string_view key) {
    const JsonObject& members = json_as_object(row);
    const auto found = members.find(key);
    // The pointer leads into the row itself, so it holds no longer than the row does. Null means
    // that the key is absent; a key that is present is returned whatever its value.
    return found == members.end() ? nullptr : &found->second;
}

// The reference is to the text inside the row, which is what lets record_texts and the path map
// keep views of it without copying.
const std::string& plan_text(const Json& row, std::string_view key) { return json_as_string_ref(json_at(row, key)); }

// Digests are written from lower-case hex only.
int lower_hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    // Upper-case A to F land here too, which is how put_digest recognises and refuses them.
    return -1;
}

// Digests go into the records as exactly 32 raw bytes. Texts that are not hex fail as hex
// decoding says; hex of any other length, or in upper case, is refused rather than written.
void put_digest(Bytes& out, std::string_view hex) {
    // The length is tested first and the loop stops at the first bad digit, so one flag covers
    // both conditions.
    bool lower_sha256_hex = hex.size() == 2 * COMPACT_DIGEST_SIZE;
    for (std::size_t i = 0; lower_sha256_hex && i < hex.size(); ++i) {
        lower_sha256_hex = lower_hex_digit_value(hex[i]) >= 0;
    }
    if (!lower_sha256_hex) {
        (void)hex_to_bytes(hex);
        // Reached when the text did decode as hex but has the wrong length or upper-case digits.
        // The decoding call has to come first, since its own failure is the one wanted for text
        // that is not hex at all.
        fail(MSG_COMPACT_DIGEST_NOT_SHA256, hex);
    }
    std::array<std::uint8_t, COMPACT_DIGEST_SIZE> raw;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // Both digits passed the check above, so neither value is -1. For example "a7" gives 10 *
        // 16 + 7 = 167.
        raw[i] = static_cast<std::uint8_t>(lower_hex_digit_value(hex[2 * i]) * 16 + lower_hex_digit_value(hex[2 * i + 1]));
    }
    out.insert(out.end(), raw.begin(), raw.end());
}

void put_packed_digest(Bytes& out, std::string_view hex) {
    // The header's digests carry their length because read_compact_header takes them with
    // read_packed_bytes. Digests inside table records have no length and are read by digest_hex,
    // so the two forms cannot be exchanged.
    put_uvarint(out, COMPACT_DIGEST_SIZE);
    put_digest(out, hex);
}

void put_string_index(Bytes& out, const CompactStringTable& table, std::string_view text) {
    const auto found = table.index.find(text);
    // A text missing from the index means record_texts did not list it. A new text field in a
    // record must therefore be added both to its section writer and to record_texts.
    if (found == table.index.end()) fail(std::string(MSG_INVALID_MAP_KEY));
    put_uvarint(out, found->second);
}

void put_counted_ids(Bytes& out, const std::vector<std::uint64_t>& ids) {
    // The count goes first because counted_ids must know it before it can call read_id_list.
    put_uvarint(out, ids.size());
    put_id_list(out, ids);
}

// 0 stands for null, any id for itself plus 1.
void put_nullable_id(Bytes& out, const Json& value) {
    // Null becomes 0, id 0 becomes 1 and id 7 becomes 8, so id 0 stays distinct from null.
    // nullable_id reverses this on reading.
    put_uvarint(out, value.is_null() ? 0 : json_as_u64(value) + 1);
}

std::int64_t scaled_pressure(double pressure_score) {
    // llround rounds halves away from zero, as the stored thousandths are defined.
    return static_cast<std::int64_t>(std::llround(pressure_score * PRESSURE_SCORE_SCALE));
}

// ---- reader helpers

struct CompactCursor {
    // A view, not a copy: the manifest bytes must stay alive and unchanged while the cursor is in
    // use.
    ByteView bytes;
    // Position of the next unread byte. It must not pass the end of bytes, because remaining()
    // subtracts without a sign and would wrap to a huge number.
    std::uint64_t cursor = 0;
    // Text bytes the document may still copy out of the string table.
    std::uint64_t text_budget;

    explicit CompactCursor(ByteView manifest) : bytes(manifest), text_budget(manifest_text_budget(manifest.size())) {}

    std::uint64_t remaining() const { return bytes.size() - cursor; }
    // The reading functions advance the shared cursor themselves, so the order of calls is the
    // order of fields in the manifest.
    std::uint64_t uvarint() { return read_uvarint(bytes, cursor); }
    std::int64_t svarint() { return read_svarint(bytes, cursor); }

    std::uint8_t byte(std::string_view truncated_message) {
        // The caller supplies the message, so a manifest cut short is reported by the field that
        // was being read.
        if (remaining() < 1) fail(std::string(truncated_message));
        return bytes[cursor++];
    }

    std::string digest_hex(std::string_view truncated_message) {
        // to_hex gets a bare pointer and a length, so the bounds must be checked before the call.
        // The cursor moves only once the whole digest is known to be there.
        if (remaining() < COMPACT_DIGEST_SIZE) fail(std::string(truncated_message));
        std::string hex = to_hex(bytes.data() + cursor, COMPACT_DIGEST_SIZE);
        cursor += COMPACT_DIGEST_SIZE;
        return hex;
    }

    std::vector<std::uint64_t> counted_ids() {
        const std::uint64_t count = uvarint();
        // Counterpart of put_counted_ids: the count just read tells read_id_list where the list
        // ends, and the cursor is left on the field after it.
        return read_id_list(bytes, cursor, count);
    }

    // Every text a record copies out of the string table is charged here before it is copied (the
    // canonical path is also hashed once per record), so the document stays proportional to the
    // manifest however often records refer to one long string.
    void charge_text(std::uint64_t size) {
        // Comparing before subtracting keeps the unsigned budget from wrapping. With 100 bytes
        // left, a charge of 60 passes and leaves 40, and a following charge of 50 fails.
        if (size > text_budget) fail(std::string(MSG_COMPACT_TEXT_BUDGET));
        text_budget -= size;
    }

    // Room for no more records than the remaining bytes could hold.
    std::size_t reservable(std::uint64_t count, std::uint64_t min_record_bytes) const {
        // With 4300 bytes left and records of at least 43 bytes, a count of one million reserves
        // room for 100. This limits the reservation alone: the loops still run to the stated
        // count, and a count that is too high fails when a record's bytes run out.
        return static_cast<std::size_t>(std::min(count, remaining() / min_record_bytes));
    }
};

std::string_view table_text(const StringTable& strings, std::uint64_t index) {
    // Indices come from the manifest, so each is checked before use. A table of 5 strings accepts
    // 0 to 4.
    if (index >= strings.size()) fail(std::string(MSG_COMPACT_STRING_INDEX));
    return strings[static_cast<std::size_t>(index)];
}

// Zero has to be told apart before the subtraction, which would otherwise wrap. A stored 8 gives
// id 7.
Json nullable_id(std::uint64_t stored) { return stored == 0 ? Json() : json_from_u64(stored - 1); }

Json ids_json(const std::vector<std::uint64_t>& ids) { return json_array_from_u64s(ids); }

// A stream's parameters follow from the method of the chunk that names it and that chunk's size.
struct ChunkStreamFacts {
    std::uint8_t method_code = 0;
    // Becomes the original_size flag of methods that work on words.
    std::uint64_t chunk_size = 0;
};

// The delta label of the DELTA_BASE_RESIDUAL streams this manifest restores.
constexpr std::string_view COMPACT_DELTA_LABEL = "compact_manifest_v1";

// The stream table stores no flags. They are rebuilt here from the method table and the facts that
// read_compact_chunk_table collected, so a change to a method's backend, word size or
// preconditioner entry also changes the flags read from manifests already written.
Json stream_flags_from_chunk(const ChunkStreamFacts& facts) {
    JsonObject flags;
    const PayloadMethodInfo* method = payload_method_by_code(facts.method_code);
    // A null method can come from a chunk record with the individual-best code, which
    // compact_method_name accepts although it is not found among the payload methods. The null
    // test must stay first, because the other two read through the pointer.
    if (method == nullptr || method->name == PAYLOAD_METHOD_STORE || method->name == PAYLOAD_METHOD_RLE) {
        return Json(std::move(flags));
    }
    if (method->name == PAYLOAD_METHOD_DELTA_BASE_RESIDUAL) {
        // Delta streams get the label and nothing else; returning here keeps backend and word-size
        // keys out of their flags.
        flags["delta_encoding"] = Json(COMPACT_DELTA_LABEL);
        return Json(std::move(flags));
    }
    // RANGE0 and LZ_RANGE name their backend; the byte-plane methods also their layout.
    if (!method->backend.empty()) flags["backend"] = Json(method->backend);
    // A word size of 0 marks a method without a byte-plane layout, so none of the three layout
    // keys is added for it.
    if (method->word_size != 0) {
        // This is the size of the chunk that names the stream, not the logical size held in the
        // stream's own record.
        flags["original_size"] = json_from_u64(facts.chunk_size);
        if (!method->preconditioner.empty()) flags["preconditioner"] = Json(method->preconditioner);
        flags["word_size"] = json_from_u64(method->word_size);
    }
    return Json(std::move(flags));
}

}  // namespace

// ---- codes

std::uint8_t compact_method_code(std::string_view method_name) {
    // Names outside the payload method table get no code here. put_compact_support_table tests for
    // the individual-best name itself before it calls this function.
    if (const PayloadMethodInfo* method = find_payload_method(method_name)) return method->code;
    fail(MSG_UNKNOWN_METHOD_FOR_COMPACT, method_name);
}

std::string compact_method_name(std::uint8_t code) {
    // The payload method table is asked first; the individual-best code is tried when the table
    // has no entry, and any other code is refused.
    if (const PayloadMethodInfo* method = payload_method_by_code(code)) return std::string(method->name);
    if (code == INDIVIDUAL_BEST_METHOD_CODE) return std::string(INDIVIDUAL_BEST_METHOD_NAME);
    fail(std::string(MSG_UNKNOWN_COMPACT_METHOD_ID) + std::to_string(code));
}

std::uint8_t compact_scope_code(std::string_view scope_type) {
    for (std::size_t code = 0; code < SCOPE_NAMES.size(); ++code) {
        // The match is exact and the index becomes the stored byte. An unlisted scope fails, so
        // the manifest cannot hold a code that the reader would not know.
        if (SCOPE_NAMES[code] == scope_type) return static_cast<std::uint8_t>(code);
    }
    fail(MSG_UNKNOWN_CHECKPOINT_SCOPE, scope_type);
}

std::string compact_scope_name(std::uint8_t code) {
    // The bound is the array's size, so codes 0 to 3 are valid now and a name appended to
    // SCOPE_NAMES becomes readable without a change here.
    if (code < SCOPE_NAMES.size()) return std::string(SCOPE_NAMES[code]);
    fail(std::string(MSG_UNKNOWN_COMPACT_SCOPE_ID) + std::to_string(code));
}

// ---- writer

namespace {

// Every text the records of a plan's manifest refer to, once per reference, table by table: the
// texts of its string table, and what its reader copies out of that table record by record.
std::vector<std::string_view> record_texts(const Json& plan) {
    const JsonArray& file_table = json_as_array(json_at(plan, "file_table"));
    const JsonArray& probe_summary = json_as_array(json_at(plan, "probe_summary"));
    const JsonArray& checkpoint_table = json_as_array(json_at(plan, "checkpoint_table"));
    const JsonArray& support_cut_table = json_as_array(json_at(plan, "support_cut_table"));

    // Views into the plan, which outlives every caller's use of them.
    std::vector<std::string_view> texts;
    // Matches the pushes below: three texts per file, two per probe, one per checkpoint and three
    // per support.
    texts.reserve(3 * file_table.size() + 2 * probe_summary.size() + checkpoint_table.size() +
                  3 * support_cut_table.size());
    for (const Json& row : file_table) {
        texts.push_back(plan_text(row, "path"));
        const Json& flags = json_at(row, "metadata_flags");
        // Both flags must be present in a file row, unlike the texts of a support row, where a
        // missing key counts as empty.
        texts.push_back(json_as_string_ref(required_member(flags, "family")));
        texts.push_back(json_as_string_ref(required_member(flags, "folder_layer")));
    }
    for (const Json& row : probe_summary) {
        texts.push_back(plan_text(row, "content_family"));
        texts.push_back(plan_text(row, "folder_layer"));
    }
    for (const Json& row : checkpoint_table) texts.push_back(plan_text(row, "scope_key"));
    for (const Json& row : support_cut_table) {
        // An absent key adds an empty view, which costs no bytes in the sum and refers to the
        // empty string of the table.
        texts.push_back(optional_text(row, "support_family_id"));
        texts.push_back(optional_text(row, "content_family"));
        texts.push_back(optional_text(row, "folder_layer"));
    }
    return texts;
}

}  // namespace

std::uint64_t compact_manifest_copied_text_bytes(const Json& plan) {
    std::uint64_t total = 0;
    // Repeats are counted each time, as the reader's charge_text calls do. A layer named "core" in
    // three file rows adds 12 bytes here although the table stores its 4 bytes once. The texts
    // listed by record_texts and those charged by the reader must stay the same.
    for (const std::string_view text : record_texts(plan)) total += text.size();
    return total;
}

CompactStringTable build_compact_string_table(const Json& plan) {
    // Copied once they are sorted and unique.
    std::vector<std::string_view> texts = record_texts(plan);
    // Adds the empty text that support rows without their text keys refer to. It sorts first, so
    // its index is 0, and a plan without any rows still gets a table of one string.
    texts.emplace_back();
    // string_view compares through char_traits<char>: bytes as unsigned values, prefixes first.
    std::sort(texts.begin(), texts.end());
    // std::unique drops equal neighbours alone, so the sort must come before it.
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());

    CompactStringTable table;
    table.strings.reserve(texts.size());
    for (std::size_t position = 0; position < texts.size(); ++position) {
        table.strings.emplace_back(texts[position]);
        // The texts arrive in ascending order, so the end is the fitting hint for each. The
        // position stored here equals the place in table.strings, and it is what the records
        // write.
        table.index.emplace_hint(table.index.end(), texts[position], position);
    }
    return table;
}

namespace {

// Each table's writer and reader stand side by side, in the order the tables follow one another.

// ---- header: magic, version, the two digests, the delta estimate, the string table

void put_compact_header(Bytes& out, const CompactStringTable& table, const std::string& sha256_original,
                        const std::string& compression_plan_hash) {
    // The magic is already in the buffer, put there by write_compact_plan_sections, so the version
    // is the first thing this function adds.
    put_uvarint(out, COMPACT_MANIFEST_VERSION);
    // Both digests have the same form, so exchanging these two writes would read back without an
    // error and with the two values swapped.
    put_packed_digest(out, sha256_original);
    put_packed_digest(out, compression_plan_hash);
    put_uvarint(out, 0);  // no_delta_estimated_payload_bytes
    put_uvarint(out, table.strings.size());
    // Strings carry no index of their own. Their order here defines the numbers that
    // put_string_index writes.
    for (const std::string& text : table.strings) put_packed_string(out, text);
}

struct CompactHeader {
    std::string sha256_original;
    std::string compression_plan_hash;
    std::uint64_t no_delta_estimated_payload_bytes = 0;
    // The table readers look up their texts here, so the header has to live until the last table
    // has been read.
    StringTable strings;
};

CompactHeader read_compact_header(CompactCursor& in) {
    const std::string_view magic = COMPACT_MANIFEST_MAGIC;
    // The size is compared first so that std::equal does not run past the end of a manifest
    // shorter than the magic.
    if (in.bytes.size() < magic.size() || !std::equal(magic.begin(), magic.end(), in.bytes.begin())) {
        fail(std::string(MSG_BAD_COMPACT_MAGIC));
    }
    // The magic was compared through the view and not through the cursor, so the cursor is moved
    // past it by hand.
    in.cursor = magic.size();
    // One version is accepted and there is no branch for others, so a change of the layout needs a
    // new version number to keep old and new manifests apart.
    if (in.uvarint() != COMPACT_MANIFEST_VERSION) fail(std::string(MSG_UNSUPPORTED_COMPACT_VERSION));
    CompactHeader header;
    header.sha256_original = to_hex_vector(read_packed_bytes(in.bytes, in.cursor));
    header.compression_plan_hash = to_hex_vector(read_packed_bytes(in.bytes, in.cursor));
    header.no_delta_estimated_payload_bytes = in.uvarint();

    const std::uint64_t string_count = in.uvarint();
    // The whole string table is read before any record, since the records hold nothing but indices
    // into it.
    header.strings = read_string_table(in.bytes, in.cursor, string_count, READING_THE_MANIFEST);
    return header;
}

// ---- file table

void put_compact_file_table(Bytes& out, const CompactStringTable& table, const JsonArray& file_table) {
    put_uvarint(out, file_table.size());
    for (const Json& row : file_table) {
        // Fields have no tags and records no length. This sequence must match the reads in
        // read_compact_file_table exactly, because one field more or less on either side would
        // shift everything after it.
        put_uvarint(out, json_get_u64(row, "file_id"));
        put_string_index(out, table, plan_text(row, "path"));
        put_uvarint(out, json_get_u64(row, "size"));
        put_digest(out, plan_text(row, "sha256"));
        put_counted_ids(out, json_to_u64s(json_at(row, "chunk_ids")));
        const Json& flags = json_at(row, "metadata_flags");
        put_string_index(out, table, json_as_string_ref(required_member(flags, "family")));
        put_string_index(out, table, json_as_string_ref(required_member(flags, "folder_layer")));
    }
}

JsonArray read_compact_file_table(CompactCursor& in, const StringTable& strings) {
    const std::uint64_t file_count = in.uvarint();
    JsonArray files;
    files.reserve(in.reservable(file_count, MIN_FILE_RECORD_BYTES));
    for (std::uint64_t i = 0; i < file_count; ++i) {
        // The whole record is taken from the cursor before any index is resolved, so a record cut
        // short fails as truncated before a bad string index can be reported.
        const std::uint64_t file_id = in.uvarint();
        const std::uint64_t path_index = in.uvarint();
        const std::uint64_t size = in.uvarint();
        std::string digest = in.digest_hex(MSG_TRUNCATED_COMPACT_FILE_SHA);
        const std::vector<std::uint64_t> chunk_ids = in.counted_ids();
        const std::uint64_t family_index = in.uvarint();
        const std::uint64_t folder_layer_index = in.uvarint();

        const std::string_view path = table_text(strings, path_index);
        const std::string_view family = table_text(strings, family_index);
        const std::string_view folder_layer = table_text(strings, folder_layer_index);
        // One charge covers the three texts and comes before the first copy, so a record that
        // exceeds the budget fails without allocating them.
        in.charge_text(path.size() + family.size() + folder_layer.size());
        JsonObject flags;
        flags["family"] = Json(family);
        flags["folder_layer"] = Json(folder_layer);
        JsonObject entry;
        entry["canonical_path"] = Json(path);
        // The range holds the first and last id in list order, so ids 4, 5, 9 give [4, 9]. An
        // empty file gets [0, 0], as does a file whose one chunk is 0; chunk_ids tells the two
        // apart.
        entry["chunk_range"] = chunk_ids.empty()
                                   ? Json(JsonArray{Json(0), Json(0)})
                                   : Json(JsonArray{json_from_u64(chunk_ids.front()), json_from_u64(chunk_ids.back())});
        entry["chunk_ids"] = ids_json(chunk_ids);
        entry["file_id"] = json_from_u64(file_id);
        entry["file_sha256"] = Json(std::move(digest));
        entry["metadata_flags"] = Json(std::move(flags));
        entry["original_file_size"] = json_from_u64(size);
        // The path's hash is not stored in the manifest; it is computed again from the path for
        // every record.
        entry["path_hash"] = Json(sha256_hex_string(path));
        files.emplace_back(std::move(entry));
    }
    return files;
}

// ---- chunk table: one record per probed chunk, with the plan row of its chunk

void put_compact_chunk_table(Bytes& out, const CompactStringTable& table, const Json& plan,
                             const JsonArray& file_table, const JsonArray& probe_summary) {
    // Later rows with the same key replace earlier ones.
    const JsonArray& chunk_plan = json_as_array(json_at(plan, "chunk_plan"));
    // Holds pointers to the plan's own rows, which stay valid because the plan is not changed
    // while it is written.
    std::unordered_map<std::uint64_t, const Json*> chunk_plan_by_id;
    chunk_plan_by_id.reserve(chunk_plan.size());
    for (const Json& row : chunk_plan) chunk_plan_by_id[json_get_u64(row, "chunk_id")] = &row;
    std::unordered_map<std::string_view, std::uint64_t> file_id_by_path;
    file_id_by_path.reserve(file_table.size());
    // A probe row is matched to its file by path, so file ids are looked up here. The keys are
    // views into the file rows.
    for (const Json& row : file_table) file_id_by_path[plan_text(row, "path")] = json_get_u64(row, "file_id");

    // The count is that of the probes. A plan row whose chunk has no probe is not written, whereas
    // a probe without a plan row fails below.
    put_uvarint(out, probe_summary.size());
    std::uint64_t previous_file_id = 0;
    // Offsets are tracked per file, so differences stay small even when chunks of several files
    // alternate.
    std::unordered_map<std::uint64_t, std::uint64_t> last_offset_by_file;
    for (const Json& probe : probe_summary) {
        const std::uint64_t chunk_id = json_get_u64(probe, "chunk_id");
        const auto plan_row = chunk_plan_by_id.find(chunk_id);
        if (plan_row == chunk_plan_by_id.end()) fail(std::string(MSG_INVALID_MAP_KEY));
        const Json& chunk = *plan_row->second;
        const auto file = file_id_by_path.find(plan_text(probe, "path"));
        if (file == file_id_by_path.end()) fail(std::string(MSG_INVALID_MAP_KEY));
        const std::uint64_t file_id = file->second;
        const std::uint64_t offset = json_get_u64(probe, "offset");
        // The first use of a file creates its entry as 0, so the file's first chunk stores its
        // full offset. The reader starts from the same 0.
        std::uint64_t& last_offset = last_offset_by_file[file_id];

        put_uvarint(out, chunk_id);
        // Differences wrap in 64 bits; the reader undoes them the same way.
        put_svarint(out, static_cast<std::int64_t>(file_id - previous_file_id));
        // Chunks of one file at offsets 0, 65536 and 131072 are stored as 0, 65536 and 65536. File
        // ids 3, 3, 5 are likewise stored as 3, 0, 2.
        put_svarint(out, static_cast<std::int64_t>(offset - last_offset));
        previous_file_id = file_id;
        last_offset = offset;
        put_uvarint(out, json_get_u64(probe, "size"));
        put_digest(out, plan_text(probe, "sha256"));
        put_string_index(out, table, plan_text(probe, "content_family"));
        put_string_index(out, table, plan_text(probe, "folder_layer"));
        // Size, digest and texts come from the probe row; from here on the fields come from the
        // chunk's row in the plan.
        out.push_back(compact_method_code(plan_text(chunk, "method")));
        put_uvarint(out, json_get_u64(chunk, "payload_stream_id"));
        // Support and base may be null and are stored shifted by one. Stream and checkpoint ids
        // are required and stored as they are, so the reader must treat the four fields
        // differently.
        put_nullable_id(out, json_at(chunk, "support_id"));
        put_uvarint(out, json_get_u64(chunk, "checkpoint_id"));
        put_nullable_id(out, json_at(chunk, "base_chunk_id"));
    }
}

// What the stream table's reader needs of the chunk that names each stream.
using StreamFactsById = std::unordered_map<std::uint64_t, ChunkStreamFacts>;

JsonArray read_compact_chunk_table(CompactCursor& in, const StringTable& strings,
                                   StreamFactsById& facts_by_stream) {
    const std::uint64_t chunk_count = in.uvarint();
    JsonArray chunks;
    chunks.reserve(in.reservable(chunk_count, MIN_CHUNK_RECORD_BYTES));
    std::uint64_t running_file_id = 0;
    // Mirrors the writer's map, entries starting at 0 included. The two loops must update their
    // running values in the same order or later records decode wrongly.
    std::unordered_map<std::uint64_t, std::uint64_t> last_offset_by_file;
    for (std::uint64_t i = 0; i < chunk_count; ++i) {
        const std::uint64_t chunk_id = in.uvarint();
        // Sums wrap in 64 bits; anything that lands above 2^63 - 1 counts as negative.
        const std::uint64_t file_id = running_file_id + static_cast<std::uint64_t>(in.svarint());
        // After file id 5, a difference of -2 gives 3, while -6 wraps to 2^64 - 1, which is
        // negative when read with a sign and is refused. Adding without a sign keeps the sum
        // defined for any stored difference.
        if (static_cast<std::int64_t>(file_id) < 0) fail(std::string(MSG_NEGATIVE_COMPACT_FILE_ID));
        running_file_id = file_id;
        // Taken after the file id was checked, so a refused id leaves no entry. The reference
        // stays valid because nothing is inserted before the next round.
        std::uint64_t& last_offset = last_offset_by_file[file_id];
        const std::uint64_t offset = last_offset + static_cast<std::uint64_t>(in.svarint());
        if (static_cast<std::int64_t>(offset) < 0) fail(std::string(MSG_NEGATIVE_COMPACT_FILE_OFFSET));
        last_offset = offset;
        const std::uint64_t size = in.uvarint();
        std::string digest = in.digest_hex(MSG_TRUNCATED_COMPACT_CHUNK_SHA);
        const std::uint64_t content_family_index = in.uvarint();
        const std::uint64_t folder_layer_index = in.uvarint();
        const std::uint8_t method_code = in.byte(MSG_TRUNCATED_COMPACT_CHUNK_METHOD);
        // The code is resolved at once, so an unknown method fails before the rest of the record
        // is read.
        std::string method = compact_method_name(method_code);
        const std::uint64_t payload_stream_id = in.uvarint();
        const std::uint64_t support = in.uvarint();
        const std::uint64_t checkpoint_id = in.uvarint();
        const std::uint64_t base = in.uvarint();

        const std::string_view content_family = table_text(strings, content_family_index);
        const std::string_view folder_layer = table_text(strings, folder_layer_index);
        in.charge_text(content_family.size() + folder_layer.size());
        JsonObject features;
        features["content_family"] = Json(content_family);
        features["folder_layer"] = Json(folder_layer);
        JsonObject entry;
        entry["base_chunk_id"] = nullable_id(base);
        entry["chunk_id"] = json_from_u64(chunk_id);
        entry["chunk_size"] = json_from_u64(size);
        entry["file_id"] = json_from_u64(file_id);
        entry["file_offset"] = json_from_u64(offset);
        entry["payload_stream_id"] = json_from_u64(payload_stream_id);
        entry["probe_feature_summary"] = Json(std::move(features));
        entry["selected_checkpoint_id"] = json_from_u64(checkpoint_id);
        entry["selected_method_id"] = Json(std::move(method));
        entry["selected_support_id"] = nullable_id(support);
        entry["stable_chunk_hash"] = Json(std::move(digest));
        chunks.emplace_back(std::move(entry));
        // The stream table comes later and stores no chunk reference, so the facts are kept here
        // by stream id. If several chunks name one stream, the last of them decides its flags.
        facts_by_stream[payload_stream_id] = ChunkStreamFacts{method_code, size};
    }
    return chunks;
}

// ---- support table

void put_compact_support_table(Bytes& out, const CompactStringTable& table, const Json& plan) {
    const JsonArray& support_cut_table = json_as_array(json_at(plan, "support_cut_table"));
    put_uvarint(out, support_cut_table.size());
    for (const Json& row : support_cut_table) {
        put_uvarint(out, json_get_u64(row, "support_id"));
        // The stored order is support family, content family, folder layer. The reader takes them
        // in this order although it resolves the family last.
        put_string_index(out, table, optional_text(row, "support_family_id"));
        put_string_index(out, table, optional_text(row, "content_family"));
        put_string_index(out, table, optional_text(row, "folder_layer"));
        put_uvarint(out, json_get_u64(row, "canonical_medoid_chunk_id"));
        put_counted_ids(out, json_to_u64s(json_at(row, "member_chunk_ids")));
        const Json* pressure = optional_member(row, "pressure_score");
        // A row without a score is stored as 0, so the document read back shows a pressure_score
        // of 0 and not a missing key.
        put_svarint(out, pressure ? scaled_pressure(json_as_number(*pressure)) : 0);
        const Json* selected = optional_member(row, "selected");
        // A missing key and false both become 0.
        out.push_back(selected && json_as_bool(*selected) ? 1 : 0);
        const Json* candidate = optional_member(row, "selected_method_candidate");
        // The individual-best name is handled before compact_method_code, which looks among the
        // payload methods. A row without a candidate is stored the same way, so on reading it
        // carries that name.
        if (!candidate || json_as_string_ref(*candidate) == INDIVIDUAL_BEST_METHOD_NAME) {
            out.push_back(INDIVIDUAL_BEST_METHOD_CODE);
        } else {
            out.push_back(compact_method_code(json_as_string_ref(*candidate)));
        }
    }
}

JsonArray read_compact_support_table(CompactCursor& in, const StringTable& strings) {
    const std::uint64_t support_count = in.uvarint();
    JsonArray supports;
    supports.reserve(in.reservable(support_count, MIN_SUPPORT_RECORD_BYTES));
    for (std::uint64_t i = 0; i < support_count; ++i) {
        const std::uint64_t support_id = in.uvarint();
        const std::uint64_t support_family_index = in.uvarint();
        const std::uint64_t content_family_index = in.uvarint();
        const std::uint64_t folder_layer_index = in.uvarint();
        const std::uint64_t medoid = in.uvarint();
        const std::vector<std::uint64_t> members = in.counted_ids();
        const std::int64_t pressure = in.svarint();
        if (in.remaining() < 2) fail(std::string(MSG_TRUNCATED_COMPACT_SUPPORT));
        // The value 1 means selected; every other byte reads as false.
        const bool selected = in.byte(MSG_TRUNCATED_COMPACT_SUPPORT) == 1;
        std::string candidate = compact_method_name(in.byte(MSG_TRUNCATED_COMPACT_SUPPORT));

        // Texts are taken in the order of the entry's keys, as before the budget, so a bad index
        // still fails first where it did.
        const std::string_view content_family = table_text(strings, content_family_index);
        const std::string_view folder_layer = table_text(strings, folder_layer_index);
        const std::string_view support_family = table_text(strings, support_family_index);
        in.charge_text(content_family.size() + folder_layer.size() + support_family.size());
        JsonObject entry;
        entry["canonical_medoid_chunk_id"] = json_from_u64(medoid);
        entry["content_family"] = Json(content_family);
        entry["folder_layer"] = Json(folder_layer);
        entry["member_chunk_ids"] = ids_json(members);
        // Undoes scaled_pressure: in thousandths, a stored 457 becomes 0.457, and a stored 0 may
        // also stand for a row that had no score.
        entry["pressure_score"] = Json(static_cast<double>(pressure) / PRESSURE_SCORE_SCALE);
        entry["selected"] = Json(selected);
        entry["selected_method_candidate"] = Json(std::move(candidate));
        entry["support_family_id"] = Json(support_family);
        entry["support_id"] = json_from_u64(support_id);
        supports.emplace_back(std::move(entry));
    }
    return supports;
}

// ---- checkpoint table

void put_compact_checkpoint_table(Bytes& out, const CompactStringTable& table, const Json& plan) {
    const JsonArray& checkpoint_table = json_as_array(json_at(plan, "checkpoint_table"));
    put_uvarint(out, checkpoint_table.size());
    for (const Json& row : checkpoint_table) {
        put_uvarint(out, json_get_u64(row, "checkpoint_id"));
        // One raw byte and not a varint, matching the byte() call in
        // read_compact_checkpoint_table.
        out.push_back(compact_scope_code(plan_text(row, "scope_type")));
        put_string_index(out, table, plan_text(row, "scope_key"));
        put_counted_ids(out, json_to_u64s(json_at(row, "member_chunk_ids")));
    }
}

JsonArray read_compact_checkpoint_table(CompactCursor& in, const StringTable& strings) {
    const std::uint64_t checkpoint_count = in.uvarint();
    JsonArray checkpoints;
    checkpoints.reserve(in.reservable(checkpoint_count, MIN_CHECKPOINT_RECORD_BYTES));
    for (std::uint64_t i = 0; i < checkpoint_count; ++i) {
        const std::uint64_t checkpoint_id = in.uvarint();
        // The name is looked up straight away, so an unknown scope code fails before the key index
        // and the members are read.
        std::string scope_type = compact_scope_name(in.byte(MSG_TRUNCATED_COMPACT_CHECKPOINT));
        const std::uint64_t scope_key_index = in.uvarint();
        const std::vector<std::uint64_t> members = in.counted_ids();

        const std::string_view scope_key = table_text(strings, scope_key_index);
        in.charge_text(scope_key.size());
        JsonObject entry;
        entry["checkpoint_id"] = json_from_u64(checkpoint_id);
        entry["member_chunk_ids"] = ids_json(members);
        entry["scope_key"] = Json(scope_key);
        entry["scope_type"] = Json(std::move(scope_type));
        checkpoints.emplace_back(std::move(entry));
    }
    return checkpoints;
}

// ---- stream table: written last, since only it depends on where the payload starts

void append_compact_stream_table(Bytes& out, std::span<const PayloadStreamRecord> streams,
                                 std::uint64_t start_offset) {
    put_uvarint(out, streams.size());
    // Payloads lie one after another with no gap. From a start offset of 1000, streams of 300 and
    // 50 bytes get offsets 1000 and 1300, and a third would begin at 1350.
    std::uint64_t offset = start_offset;
    for (const PayloadStreamRecord& record : streams) {
        const std::uint64_t encoded_size = record.encoded_bytes.size();
        put_uvarint(out, record.payload_stream_id);
        out.push_back(compact_method_code(record.method));
        put_uvarint(out, record.uncompressed_logical_byte_count);
        put_uvarint(out, encoded_size);
        put_digest(out, record.decoded_sha256);
        // The length of this varint depends on its value, so the size of the whole table can
        // change with start_offset. That is why the offsets have to be settled in rounds.
        put_uvarint(out, offset);
        // The same shift as in put_nullable_id: no base is 0 and base chunk 0 is stored as 1.
        put_uvarint(out, record.base_chunk_id ? *record.base_chunk_id + 1 : 0);
        offset += encoded_size;
    }
}

JsonArray read_compact_stream_table(CompactCursor& in, const StreamFactsById& facts_by_stream) {
    const std::uint64_t stream_count = in.uvarint();
    JsonArray streams;
    streams.reserve(in.reservable(stream_count, MIN_STREAM_RECORD_BYTES));
    for (std::uint64_t i = 0; i < stream_count; ++i) {
        const std::uint64_t payload_stream_id = in.uvarint();
        std::string method = compact_method_name(in.byte(MSG_TRUNCATED_COMPACT_PAYLOAD_METHOD));
        const std::uint64_t logical_size = in.uvarint();
        const std::uint64_t encoded_size = in.uvarint();
        std::string digest = in.digest_hex(MSG_TRUNCATED_COMPACT_PAYLOAD_SHA);
        const std::uint64_t offset = in.uvarint();
        const std::uint64_t base = in.uvarint();

        // Not every stream need be named by a chunk; one that is not gets an empty flags object
        // below.
        const auto facts = facts_by_stream.find(payload_stream_id);
        JsonObject entry;
        entry["base_chunk_id"] = nullable_id(base);
        // The one stored size fills both byte_length and encoded_byte_count, so the two are equal
        // in a document read from this encoding.
        entry["byte_length"] = json_from_u64(encoded_size);
        entry["byte_offset"] = json_from_u64(offset);
        entry["decoded_sha256"] = Json(std::move(digest));
        entry["encoded_byte_count"] = json_from_u64(encoded_size);
        entry["method_id"] = Json(std::move(method));
        // The flags follow the method code and size of the chunk that names the stream, not the
        // method byte read from this record.
        entry["method_specific_flags"] =
            facts == facts_by_stream.end() ? Json(JsonObject{}) : stream_flags_from_chunk(facts->second);
        entry["payload_stream_id"] = json_from_u64(payload_stream_id);
        entry["uncompressed_logical_byte_count"] = json_from_u64(logical_size);
        streams.emplace_back(std::move(entry));
    }
    return streams;
}

// Everything in front of the stream table: none of it depends on where the payload starts, so
// the offset rounds encode it once.
Bytes write_compact_plan_sections(const Json& plan, std::size_t stream_count, const std::string& sha256_original,
                                  const std::string& compression_plan_hash) {
    // The table is built from the whole plan first: the header writes it out, and every later
    // section needs its finished indices.
    const CompactStringTable table = build_compact_string_table(plan);
    const JsonArray& file_table = json_as_array(json_at(plan, "file_table"));
    const JsonArray& probe_summary = json_as_array(json_at(plan, "probe_summary"));

    const std::string_view magic = COMPACT_MANIFEST_MAGIC;
    // The buffer begins with the magic, which read_compact_header expects at byte 0.
    Bytes out(magic.begin(), magic.end());
    // Typical record sizes, so the vector seldom grows: the header within 64 bytes, 16 bytes per
    // string (mostly short names), 48 per file and 56 per chunk (a 32-byte digest plus varints and
    // string indices), and 48 per stream for the stream table appended after these sections.
    out.reserve(64 + 16 * table.strings.size() + 48 * file_table.size() + 56 * probe_summary.size() +
                48 * stream_count);
    // The sections follow in the order in which read_compact_manifest reads them. Nothing in the
    // bytes marks where a section begins, so neither order can change alone.
    put_compact_header(out, table, sha256_original, compression_plan_hash);
    put_compact_file_table(out, table, file_table);
    put_compact_chunk_table(out, table, plan, file_table, probe_summary);
    put_compact_support_table(out, table, plan);
    put_compact_checkpoint_table(out, table, plan);
    return out;
}

}  // namespace

Bytes write_compact_manifest(const Json& plan, std::span<const PayloadStreamRecord> streams,
                             std::uint64_t start_offset, const std::string& sha256_original,
                             const std::string& compression_plan_hash) {
    Bytes out = write_compact_plan_sections(plan, streams.size(), sha256_original, compression_plan_hash);
    // The start offset is taken as given, so the caller must already know where the first payload
    // will lie. write_compact_manifest_converged is for the case where that depends on the
    // manifest's own length.
    append_compact_stream_table(out, streams, start_offset);
    return out;
}

Bytes write_compact_manifest_converged(const Json& plan, std::span<const PayloadStreamRecord> streams,
                                       const std::string& sha256_original,
                                       const std::string& compression_plan_hash) {
    const Bytes plan_sections = write_compact_plan_sections(plan, streams.size(), sha256_original, compression_plan_hash);
    // The stored offsets depend on where the payload starts, and larger offsets can need longer
    // varints, which changes the manifest's length in turn. Each round therefore encodes the
    // stream table again for the start offset it is given.
    ConvergedManifest<Bytes> rounds = converge_manifest_offsets([&](std::uint64_t start_offset) {
        Bytes manifest;
        manifest.reserve(plan_sections.size() + 48 * streams.size() + 16);
        // Every round starts from a fresh copy of the plan sections; appending to the last round's
        // result would leave two stream tables in it.
        manifest.assign(plan_sections.begin(), plan_sections.end());
        append_compact_stream_table(manifest, streams, start_offset);
        return manifest;
    });
    // Without a settled start the stored offsets could not be relied on, so the write fails and no
    // manifest is returned.
    if (!rounds.converged) fail(std::string(MSG_COMPACT_OFFSETS_DID_NOT_CONVERGE));
    // The result is a member of a local object, which a plain return would copy, so the move is
    // spelled out.
    return std::move(rounds.manifest);
}

// ---- reader

Json read_compact_manifest(ByteView manifest) {
    // All table readers share this one cursor and its text budget, and each starts where the one
    // before it stopped.
    CompactCursor in(manifest);
    CompactHeader header = read_compact_header(in);
    JsonArray files = read_compact_file_table(in, header.strings);
    // Filled by the chunk reader and used by the stream reader, which is why the chunk table has
    // to be read first.
    StreamFactsById facts_by_stream;
    JsonArray chunks = read_compact_chunk_table(in, header.strings, facts_by_stream);
    JsonArray supports = read_compact_support_table(in, header.strings);
    JsonArray checkpoints = read_compact_checkpoint_table(in, header.strings);
    JsonArray streams = read_compact_stream_table(in, facts_by_stream);
    // The tables must use up the manifest exactly; bytes left over after the last stream make it
    // invalid.
    if (in.remaining() != 0) fail(std::string(MSG_COMPACT_TRAILING_BYTES));

    JsonObject document;
    document["checkpoint_table"] = Json(std::move(checkpoints));
    document["chunk_table"] = Json(std::move(chunks));
    document["compression_plan_hash"] = Json(std::move(header.compression_plan_hash));
    document["file_table"] = Json(std::move(files));
    // The format, encoding, variant and version entries are constants set here. They are not
    // stored in the manifest, whose own version number was checked in the header.
    document["format"] = Json(MANIFEST_FORMAT_NAME);
    document["manifest_encoding"] = Json(COMPACT_MANIFEST_ENCODING);
    document["no_delta_estimated_payload_bytes"] = json_from_u64(header.no_delta_estimated_payload_bytes);
    document["payload_stream_directory"] = Json(std::move(streams));
    // One stored digest fills both keys. This line copies it and must stay ahead of the next,
    // which moves the string out of the header.
    document["sha256_decoded"] = Json(header.sha256_original);
    document["sha256_original"] = Json(std::move(header.sha256_original));
    document["support_cut_table"] = Json(std::move(supports));
    document["variant"] = Json(VARIANT_CHECKPOINTED);
    document["version"] = json_from_u64(JSON_MANIFEST_VERSION);
    return Json(std::move(document));
}

}  // namespace vurn
