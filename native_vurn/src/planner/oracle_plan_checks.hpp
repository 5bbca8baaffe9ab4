// Checks of an oracle plan document before the oracle-plan packer cuts or writes anything. The
// plan comes from outside the program: every id, offset and size that the packer and the manifest
// writers turn into unsigned integers, and every path that becomes an archive path, is proved
// sound first, and so is everything of the archive a reader would refuse (a delta base chain that
// never ends, a digest in another form, a file its chunks do not restore), so a hostile plan fails
// with a clear message and leaves no archive behind.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/bytes.hpp"
#include "format/json.hpp"

namespace vurn {

// "requires" keeps these in the user-input exit class: the plan is the caller's input.
inline constexpr std::string_view MSG_ORACLE_PLAN_HASH_NOT_HEX64 =
    "oracle plan requires a compression_plan_hash of 64 lower-case hex characters";
inline constexpr std::string_view MSG_ORACLE_PLAN_NOT_INTEGER =
    "oracle plan requires a non-negative integer at ";  // + location, e.g. chunk_plan[3].size
// A text the archive would carry into its manifest holds a control byte, which every reader
// refuses: packing it would write an archive nothing can read.
inline constexpr std::string_view MSG_ORACLE_PLAN_CONTROL_TEXT =
    "oracle plan requires texts without control characters at ";  // + location, e.g. file_table[3].metadata_flags.family
inline constexpr std::string_view MSG_ORACLE_PLAN_STREAM_REUSED =
    "oracle plan requires each payload stream id once: ";  // + the id
// What a reader of the archive would refuse. Digests are compared as text, so only lower case
// matches; a delta chain is followed until a chunk of another method.
inline constexpr std::string_view MSG_ORACLE_PLAN_DIGEST_NOT_HEX64 =
    "oracle plan requires a digest of 64 lower-case hex characters at ";  // + location, e.g. file_table[3].sha256
inline constexpr std::string_view MSG_ORACLE_PLAN_DELTA_CYCLE =
    "oracle plan requires delta base chains that end at a chunk of another method: ";  // + chunk_plan[i].base_chunk_id
// A reader restores a delta only from a base that is a chunk of some file.
inline constexpr std::string_view MSG_ORACLE_PLAN_BASE_IN_NO_FILE =
    "oracle plan requires delta bases that are chunks of a file: ";  // + chunk_plan[i].base_chunk_id
inline constexpr std::string_view MSG_ORACLE_PLAN_CHUNK_NOT_PROBED =
    "oracle plan requires chunk ids of probe_summary rows at ";  // + file_table[i].chunk_ids[j]
inline constexpr std::string_view MSG_ORACLE_PLAN_FILE_SIZE =
    "oracle plan requires chunk sizes that add up to the file size at ";  // + file_table[i].size
inline constexpr std::string_view MSG_ORACLE_PLAN_FILE_DIGEST =
    "oracle plan requires the digest of the bytes the file's chunks restore at ";  // + file_table[i].sha256
inline constexpr std::string_view MSG_ORACLE_PLAN_DATASET =
    "oracle plan requires a file_table that lists exactly the input's files";
// The JSON manifest carries a chunk's probe features one level deeper than the plan does, so a
// feature nested to the plan reader's bound would make a manifest too deep for every reader.
inline constexpr std::string_view MSG_ORACLE_PLAN_NOT_NUMBER = "oracle plan requires a number at ";  // + location
inline constexpr std::string_view MSG_ORACLE_PLAN_NOT_OBJECT = "oracle plan requires an object at ";  // + location
inline constexpr std::string_view MSG_ORACLE_PLAN_NOT_TEXT = "oracle plan requires a text at ";       // + location
inline constexpr std::string_view MSG_ORACLE_PLAN_COMPACT_TEXTS =
    "oracle plan requires shorter texts: its compact manifest would rebuild more text than a reader accepts";
// The packer's own text for a stream id at or beyond the number of chunk_plan rows.
inline constexpr std::string_view MSG_PAYLOAD_STREAM_OUTSIDE_VECTOR = "payload stream id outside vector";

std::string oracle_plan_not_integer_message(std::string_view location);

// True for exactly 64 characters of 0-9 and a-f.
bool is_lower_hex64(std::string_view text);

// True when the number is finite, whole, not negative and below 2^64, so converting it to an
// unsigned 64-bit integer loses nothing.
bool is_plan_integer(double number);

// A number read from an outside plan at `location`, as an unsigned 64-bit integer: the `Json`
// wrong-kind error for a non-number, oracle_plan_not_integer_message(location) for a number that
// is negative, fractional or too large.
std::uint64_t oracle_plan_integer(const Json& value, std::string_view location);

// The plan's compression plan hash, "canonical_archive"."compression_plan_hash", checked.
// A missing key inside "canonical_archive" fails with the ordered-map lookup text.
std::string oracle_plan_hash(const Json& plan);

// Walks "file_table", "probe_summary", "chunk_plan", "support_cut_table" and "checkpoint_table":
// each must be an array of objects ("missing JSON key: " / "bad variant access" as the readers
// would raise them). Required integers: file rows' file_id, size and chunk_ids; probe rows'
// chunk_id, offset and size; chunk_plan rows' chunk_id, payload_stream_id and checkpoint_id, and
// base_chunk_id and support_id as null or an integer. The integer members of support and
// checkpoint rows are checked where present. Paths of file and probe rows pass the archive path
// rules; the metadata_flags of a file row, when present, are an object whose texts hold no
// control byte and whose family, selected_family and selection_reason are texts. The sha256 of
// file and probe rows is 64 lower-case hex characters, and the probe features a JSON manifest
// copies are numbers. Payload stream ids lie below the number of chunk_plan rows and are used
// once each. No chain of DELTA_BASE_RESIDUAL bases comes back to a chunk on it (the last
// chunk_plan row of a chunk id decides, as in the manifest).
void check_oracle_plan_tables(const Json& plan);

// The input bytes each chunk id of the plan stands for: its probe_summary row's slice.
using OracleChunkSlices = std::map<std::uint64_t, ByteView>;

// The files a reader would restore from the plan's archive, proved against the input before
// anything is encoded: each file row's chunk ids name probe rows whose sizes add up to its size
// and whose bytes have its sha256, and the rows together have the dataset digest of the input (so
// they list its files, each once). Expects a plan that passed check_oracle_plan_tables.
void check_oracle_plan_restores(const Json& plan, const OracleChunkSlices& slices, std::string_view dataset_digest);

// Of a plan written as a compact manifest of manifest_size bytes: the texts its reader copies
// record by record stay within what a manifest of that size may rebuild.
void check_oracle_plan_compact_texts(const Json& plan, std::uint64_t manifest_size);

}  // namespace vurn
