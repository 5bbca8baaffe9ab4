// Measures a fixture candidate the way the golden regression judges the committed fixture: the
// checkpointed plan under every schedule (one plan hash expected), its support and checkpoint
// counts and method histogram, and the size of its compact archive packed with that plan.
//   measure_golden_fixture <fixture folder> <work folder> [--chunks]
// --chunks adds one line per chunk: id, path, offset, size, method, support id, best encoded size.
//   measure_golden_fixture --phrase <text>
// prints the best method and size of one chunk holding the phrase repeated.
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "corpora/corpus_primitives.hpp"
#include "format/deflate.hpp"
#include "format/text_fields.hpp"
#include "platform/file_io.hpp"
#include "format/method_choosers.hpp"
#include "format/json.hpp"
#include "planner/dataset_walk.hpp"
#include "planner/oracle_plan_packer.hpp"
#include "planner/support_cut_plan.hpp"

int main(int argc, char** argv) {
    // Handled before the folder form, which would otherwise accept the same three arguments and
    // take "--phrase" as the fixture folder.
    if (argc == 3 && std::string_view(argv[1]) == "--phrase") {
        const vurn::ZlibBinding zlib;
        const vurn::Bytes chunk = vurn::repeat_bytes_to_length(argv[2], 4096);
        const vurn::EncodedPayload best = vurn::encode_chunk_best(chunk, zlib);
        std::cout << best.method << " " << best.bytes.size() << "\n";
        return 0;
    }
    if (argc < 3) {
        std::cerr << "usage: measure_golden_fixture <fixture folder> <work folder> [--chunks]\n";
        return 2;
    }
    const std::filesystem::path fixture = argv[1];
    const std::filesystem::path work = argv[2];
    const bool chunks = argc > 3 && std::string_view(argv[3]) == "--chunks";
    try {
        vurn::make_output_folder(work);
        // Equal hashes collapse in the set, so its size is the number of distinct plans: 1 when
        // the schedules agree, 2 or more when order or thread count changed the result.
        std::set<std::string> hashes;
        for (const vurn::PackSchedule& schedule : vurn::list_pack_schedules()) {
            // Only the order key and the thread count vary between these builds; the fixture and
            // the epoch budget stay the same, so a differing hash comes from the schedule.
            const vurn::Json plan = vurn::build_support_cut_plan(fixture, schedule.order_key,
                                                                 static_cast<std::uint32_t>(schedule.threads),
                                                                 vurn::EPOCH_BYTE_BUDGET);
            hashes.insert(vurn::json_as_string_ref(
                vurn::json_at(vurn::json_at(plan, "canonical_archive"), "compression_plan_hash")));
        }
        // This separate single-threaded build in "original" order is the plan that is saved,
        // counted and packed below. The plans from the loop contribute only their hashes.
        const vurn::Json plan = vurn::build_support_cut_plan(fixture, "original", 1, vurn::EPOCH_BYTE_BUDGET);
        // The packer takes the plan as a file path, so it must be on disk before the pack call.
        const std::filesystem::path plan_path = work / "support_cut_plan_native.json";
        vurn::write_text_file(plan_path, vurn::json_serialize(plan));

        const vurn::ZlibBinding zlib;
        std::map<std::string, vurn::Bytes> file_bytes;
        std::map<std::string, std::uint64_t> methods;
        // Both arrays are references into the plan and are read in step: entry i of each describes
        // the same chunk, the method and support coming from one, the path, offset and size from
        // the other.
        const vurn::JsonArray& rows = vurn::json_as_array(vurn::json_at(plan, "chunk_plan"));
        const vurn::JsonArray& probes = vurn::json_as_array(vurn::json_at(plan, "probe_summary"));
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const std::string& method = vurn::json_as_string_ref(vurn::json_at(rows[i], "method"));
            // Counted before the skip below, so the histogram covers every chunk with or without
            // --chunks. A method seen for the first time starts at 0.
            ++methods[method];
            if (!chunks) continue;
            const vurn::Json& support = vurn::json_at(rows[i], "support_id");
            std::cout << i << " " << vurn::json_as_string_ref(vurn::json_at(probes[i], "path")) << " "
                      << vurn::json_serialize(vurn::json_at(probes[i], "offset")) << " "
                      << vurn::json_serialize(vurn::json_at(probes[i], "size")) << " " << method << " "
                      << vurn::json_serialize(support);
            const std::string& path = vurn::json_as_string_ref(vurn::json_at(probes[i], "path"));
            // Each file is read from disk once, at its first chunk; later chunks of the same path
            // find the entry already there and reuse its bytes.
            auto [at, fresh] = file_bytes.try_emplace(path);
            if (fresh) at->second = vurn::read_file_bytes(fixture / path);
            const std::uint64_t offset = vurn::json_as_u64(vurn::json_at(probes[i], "offset"));
            const std::uint64_t size = vurn::json_as_u64(vurn::json_at(probes[i], "size"));
            const vurn::ByteView bytes = vurn::ByteView(at->second).subspan(offset, size);
            // Completes the line begun above. This size comes from encoding the chunk's bytes
            // afresh here, while the method printed earlier on the line is the one the plan
            // recorded.
            std::cout << " " << vurn::encode_chunk_best(bytes, zlib).bytes.size() << "\n";
        }
        // The map iterates in name order, so the text does not depend on which method came first:
        // counts of 3 for "a" and 1 for "b" give "a=3;b=1".
        std::string histogram;
        for (const auto& [method, count] : methods) {
            if (!histogram.empty()) histogram += ";";
            histogram += method + "=" + std::to_string(count);
        }
        const vurn::CheckpointedPackResult packed = vurn::pack_checkpointed_with_oracle_plan(
            fixture, work / "nova_no_oracle_checkpointed_compact.vurn", plan_path, "compact", vurn::VerifyMode::Off,
            false, false);
        // The summary follows any chunk lines, one key=value per line. The plan hash shown is the
        // first of the set in string order, so it speaks for all schedules only when
        // schedule_plan_hashes is 1. Reading it needs at least one schedule to have run.
        std::cout << "schedule_plan_hashes=" << hashes.size() << "\n"
                  << "plan_hash=" << *hashes.begin() << "\n"
                  << "dataset_sha256=" << packed.decoded_sha256 << "\n"
                  << "supports=" << vurn::json_as_array(vurn::json_at(plan, "support_cut_table")).size() << "\n"
                  << "checkpoints=" << vurn::json_as_array(vurn::json_at(plan, "checkpoint_table")).size() << "\n"
                  << "chunks=" << rows.size() << "\n"
                  << "methods=" << histogram << "\n"
                  << "payload_bytes=" << packed.payload_bytes << "\n"
                  << "manifest_bytes=" << packed.manifest_bytes << "\n"
                  << "archive_bytes=" << packed.total_archive_bytes << "\n";
    } catch (const std::exception& error) {
        // Errors go to standard error, apart from the results. Chunk lines may already be on
        // standard output by then, so only exit code 0 marks a complete measurement.
        std::cerr << "error=" << error.what() << "\n";
        return 1;
    }
    return 0;
}
