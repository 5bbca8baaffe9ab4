// Archive bytes do not depend on how many workers encode them: every packer, on generated corpora,
// writes the same archive with one worker, two workers and all of them, and that archive is the
// one recorded below (digests taken from the serial packers before encoding went parallel). Run
// with VURN_PRINT_PACK_DIGESTS=1 to print the table instead of checking it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "../test_support.hpp"
#include "corpora/generators_p5.hpp"
#include "corpora/generators_p7b.hpp"
#include "corpora/generators_p9.hpp"
#include "format/text_fields.hpp"
#include "platform/file_io.hpp"
#include "format/sha256.hpp"
#include "planner/bundle_options.hpp"
#include "planner/bundle_packer.hpp"
#include "planner/greedy_packer.hpp"
#include "planner/oracle_plan_packer.hpp"
#include "planner/support_cut_plan.hpp"
#include "platform/thread_pool.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// One generated input set. The name serves three ends in the test: it is the folder the corpus is
// written to, the key looked up in RECORDED, and the label in failure traces, so renaming a corpus
// means renaming its rows too.
struct Corpus {
    const char* name;
    // Fills the given folder. It has to write the same content on every run, since the recorded
    // digests hold only for one exact input.
    std::function<void(const fs::path&)> write;
};

// Corpora the test walks through. The list is a function-local static, built on the first call,
// and callers get a reference to that one list. A new entry needs a RECORDED row for each packer
// that pack_all runs, or its comparisons fail.
const std::vector<Corpus>& corpora() {
    static const std::vector<Corpus> list = {
        {"mixed_project_snapshot", write_mixed_project_snapshot_corpus},
        {"p9_negative_heterogeneous", write_p9_negative_heterogeneous_corpus},
        {"mixed_small_medium", write_mixed_small_medium_corpus},
        {"versioned_sources", write_versioned_sources_corpus},
    };
    return list;
}

// One expected digest, found by the pair of corpus and packer. The support_cut_plan rows differ
// from the rest: their digest covers the plan's JSON text after the input folder has been
// replaced, not an archive.
struct Recorded {
    const char* corpus;
    const char* packer;
    const char* sha256;  // of the archive file
};

// Taken from the single-threaded packers; a change here is a change of the archive format.
constexpr Recorded RECORDED[] = {
    {"mixed_project_snapshot", "pack_folder_auto-mixed", "10b10c115a5bedeeff36b8bf49c5fdb614d8358a4d95ca547cb017ee47adc19e"},
    {"mixed_project_snapshot", "pack_folder_generic", "ad2219729f0068b4dd76942cc0d99783f6ac73d694ca774924e455ac864a2ee1"},
    {"mixed_project_snapshot", "pack_folder_small-files", "9cd74a7265825ccbf3e7b6c0d932e265ff7b38f1ced9f6aca7a79c69be9e8db6"},
    {"mixed_project_snapshot", "pack_folder_p7b-solid", "5e4a55f3e93de8299dcb453d942afa058371a561e021ff57c8f65f6004fc8dfb"},
    {"mixed_project_snapshot", "pack_folder_store", "6cffc06e9883063279acf80c9bf6612cadb1f1f3ca1d839ee3097e8a904f2fba"},
    {"mixed_project_snapshot", "generic_preconditioners", "b12b9cf77cfccfc30b8451c740da8b5d4327426153b4ac6ec10b7cf766886ee2"},
    {"mixed_project_snapshot", "greedy", "67ec27e8e5dfad5ef340face2825254dca58d0586f6da36ce0364d61e87fa563"},
    {"mixed_project_snapshot", "support_cut_plan", "f117405570d97553e632e6be288d55c812fb44946f78ab22f2024cfd3549757e"},
    {"mixed_project_snapshot", "oracle_json", "8ea14b18cd018f9cda3856a3f16dc47a34bbfd99c7bfd76b43d788358fee1d76"},
    {"mixed_project_snapshot", "oracle_compact", "039e7011f751672e942a0e41a0ca50cd1ce9c9053f24c8e48c8a018d3be7a6e6"},
    {"mixed_project_snapshot", "oracle_binary", "039e7011f751672e942a0e41a0ca50cd1ce9c9053f24c8e48c8a018d3be7a6e6"},
    {"p9_negative_heterogeneous", "pack_folder_auto-mixed", "5e763fe7e6a5f9b6ff6881eae11ec7be568c3be33caad9ea9cd5302ca82ec319"},
    {"p9_negative_heterogeneous", "pack_folder_generic", "bd3be85445d94df6794c36570e85d0ccd9eafba6f83d52ea8b0c8fa7dd223c4e"},
    {"p9_negative_heterogeneous", "pack_folder_small-files", "f1e0830f4f2948f091cc00029cc95e7cc8b53478edb9820631d3427cdf763b18"},
    {"p9_negative_heterogeneous", "pack_folder_p7b-solid", "e29bbe272036acfb4e39349b5f6258491ff45665a4dba6a9b16595705cfb5e5b"},
    {"p9_negative_heterogeneous", "pack_folder_store", "cb6412cc12f304e98fc45609628e28f03f034b985f4708d1f9bc19ecd0e1e1ab"},
    {"p9_negative_heterogeneous", "generic_preconditioners", "fdf50a4228c5d9bcab8ae0edc27631443c73db1e45cce4ee21d91a052f5d8d57"},
    {"p9_negative_heterogeneous", "greedy", "142bc346d766a3d771798632f0948efdef62d532235f7ada2f1ae78e52bd647c"},
    {"p9_negative_heterogeneous", "support_cut_plan", "4d5d6da66b38671fd678157bc0bc3ceb4d6d006bf405a200c7e09e463a8d3538"},
    {"p9_negative_heterogeneous", "oracle_json", "3f59b5e683a8b10affe24bb0cf55962f2dc84177e508a4bc9fdcc9272a8ef15f"},
    {"p9_negative_heterogeneous", "oracle_compact", "8fbfc468f47defe80d1b110aa8312479f0cdb79a5a6f3fbe35eb6b93bd170cbb"},
    {"p9_negative_heterogeneous", "oracle_binary", "8fbfc468f47defe80d1b110aa8312479f0cdb79a5a6f3fbe35eb6b93bd170cbb"},
    {"mixed_small_medium", "pack_folder_auto-mixed", "0112477e5f1c2f17ee122de535bffde89a908e95f81641189212e633da8ada43"},
    {"mixed_small_medium", "pack_folder_generic", "06edd2c8044114e09a813968aec9dc4185766f958d2e757d9d25b57ff44db0cb"},
    {"mixed_small_medium", "pack_folder_small-files", "cf31ea9c0c92ffa1d7affcb50f9669ccba184485ee91dbcbbefea49368c74ee3"},
    {"mixed_small_medium", "pack_folder_p7b-solid", "b1802af74c215d5b2a2fb920d9ea47605c9515da16c6cff5f0c3e79d1fa70876"},
    {"mixed_small_medium", "pack_folder_store", "655eeacc9152140a92cf65145e424d539afacf0ae4ffa639d984821868312743"},
    {"mixed_small_medium", "generic_preconditioners", "28321e1222acd76d43ff41c561fa632a3ad11c721a23a7e2206d31dd96ad146a"},
    {"mixed_small_medium", "greedy", "e619d185922df3bc82c7df5c69844f1ceac40c8e38ab2b64b249b51a4e0c973c"},
    {"mixed_small_medium", "support_cut_plan", "5ad6123ffca6f2a288739f4804aff1f3757426082011f4cdc3e9e72958b41397"},
    {"mixed_small_medium", "oracle_json", "c56758db4203d219c933b134b3a6061222fee7f8caf8f08e141e43ec8a4114d4"},
    {"mixed_small_medium", "oracle_compact", "a0375d4a88d7372a1f944a079a358411f9ed09f95774cba27fd51aef974bc437"},
    {"mixed_small_medium", "oracle_binary", "a0375d4a88d7372a1f944a079a358411f9ed09f95774cba27fd51aef974bc437"},
    {"versioned_sources", "pack_folder_auto-mixed", "6a3292ff8b8c39609674918ebe6dbaa3c2ab400e3db38268f3ca9ed81ac3435a"},
    {"versioned_sources", "pack_folder_generic", "ea31418d99e8ce57475ec4158085a2fb2dc48450f2d2084253107d829e310206"},
    {"versioned_sources", "pack_folder_small-files", "09b8cf7ed186e145f9f9cfb8213f62de016de81edc6792d46f9428228c64bfa8"},
    {"versioned_sources", "pack_folder_p7b-solid", "68a8c815cc8d1942426564edb0d3f9f9b851c6e31e001fcf788616f84e30542e"},
    {"versioned_sources", "pack_folder_store", "85dba4765375c79da04f2531b0e4cc3f0c78e40ae2c5d2e4cfd14384b3326f66"},
    {"versioned_sources", "generic_preconditioners", "60cd5ee06219f48e59a72f6759971ebeca5f041668d9a5193cac67da0b93608f"},
    {"versioned_sources", "greedy", "33bbc758517ec8900e527e892ef27b5fe9fd50186d2020c18bf75904211c1953"},
    {"versioned_sources", "support_cut_plan", "89e0fadb50167fd40bdebaac14ad68d39ae88c0272a331535e4db7c9adfa13d3"},
    {"versioned_sources", "oracle_json", "2165c5750f78c6d93e1506fd5a452c6ee6680df5ed7ce1e04f15374d13019811"},
    {"versioned_sources", "oracle_compact", "39704310fefbb721252940069b5eb7741842851556ef71422d40bd4315a28ed5"},
    {"versioned_sources", "oracle_binary", "39704310fefbb721252940069b5eb7741842851556ef71422d40bd4315a28ed5"},
};

// Scans the table from the top and returns the first row where both names match. The std::string
// parameters make == compare characters; two const char* operands would compare addresses.
std::string recorded_digest(const std::string& corpus, const std::string& packer) {
    for (const Recorded& row : RECORDED)
        if (corpus == row.corpus && packer == row.packer) return row.sha256;
    // A SHA-256 hex digest can never equal this text, so a packer or corpus without a row fails
    // the comparison and the message shows why.
    return "<none recorded>";
}

// Hashes the whole file as read back from disk, so the archive must be completely written before
// this is called.
std::string file_digest(const fs::path& file) { return sha256_hex_bytes(read_file_bytes(file)); }

// Every packer's archive of one folder, keyed by packer name, in a fixed order.
std::vector<std::pair<std::string, std::string>> pack_all(const fs::path& input, const fs::path& out) {
    // A vector of pairs keeps insertion order, so printed rows come out in the order used by
    // RECORDED. One call yields 11 entries: five profiles, the preconditioned variant, greedy, the
    // plan and three oracle modes.
    std::vector<std::pair<std::string, std::string>> digests;
    for (const char* profile : {"auto-mixed", "generic", "small-files", "p7b-solid", "store"}) {
        // Each profile gets its own file, e.g. "generic" writes generic.vurn and is reported as
        // pack_folder_generic.
        const fs::path archive = out / (std::string(profile) + ".vurn");
        pack_p7b_archive_scheduled(input, archive, make_pack_folder_options(profile), "original", false, nullptr);
        digests.emplace_back(std::string("pack_folder_") + profile, file_digest(archive));
    }
    // Starts from the same options as the "generic" profile above and switches on one field, so
    // this entry differs from pack_folder_generic only by the preconditioners. It goes to
    // pre.vurn, leaving generic.vurn untouched.
    BundleOptions preconditioned = make_pack_folder_options("generic");
    preconditioned.payload_preconditioners = true;
    pack_p7b_archive_scheduled(input, out / "pre.vurn", preconditioned, "original", false, nullptr);
    digests.emplace_back("generic_preconditioners", file_digest(out / "pre.vurn"));

    pack_greedy_event_local(input, out / "greedy.vurn", "original", false);
    digests.emplace_back("greedy", file_digest(out / "greedy.vurn"));

    // The plan has to be written before the oracle packs below, which all take this file as their
    // input.
    const fs::path plan = out / "support_cut_plan.json";
    write_support_cut_plan(input, plan, "original", 1, nullptr);
    // The plan names the folder it was made from, which is a fresh scratch folder on every run.
    std::string plan_text = testing::read_text(plan);
    // The search text must match the way the path is spelled in the plan, here with forward
    // slashes. It must also be non-empty, because an empty string is found at every position and
    // the loop would never end.
    const std::string folder = input.generic_string();
    // Replaces every occurrence. The search resumes at the position just replaced, which now
    // starts with "<input>"; that cannot match again because the folder path is not part of the
    // placeholder.
    for (std::size_t at = plan_text.find(folder); at != std::string::npos; at = plan_text.find(folder, at)) {
        plan_text.replace(at, folder.size(), "<input>");
    }
    // Only the copy in memory was changed. The plan on disk still names the real folder, and that
    // is the version the oracle packs receive.
    digests.emplace_back("support_cut_plan", sha256_hex_string(plan_text));
    // Packs the same plan in three modes. In RECORDED, compact and binary share one digest within
    // each corpus while json has its own, so equal digests for those two are expected.
    for (const char* mode : {"json", "compact", "binary"}) {
        const fs::path archive = out / (std::string("oracle_") + mode + ".vurn");
        pack_checkpointed_with_oracle_plan(input, archive, plan, mode, VerifyMode::Off, false, false);
        digests.emplace_back(std::string("oracle_") + mode, file_digest(archive));
    }
    return digests;
}

// Writes each corpus once and packs that same folder under every worker count, so a digest that
// differs between counts cannot come from a different input. With 4 corpora, 3 counts and 11
// packers, a checking run makes 132 comparisons.
TEST(PackDeterminism, EveryWorkerCountWritesTheRecordedArchives) {
    // Only the presence of the variable counts: setting it to 0 or to nothing also selects
    // printing.
    const bool print = std::getenv("VURN_PRINT_PACK_DIGESTS") != nullptr;
    ScratchDir temp;
    // hardware_concurrency may return 0 when the number is unknown; the lower bound of 1 keeps the
    // worker count valid.
    const std::size_t all = std::max<std::size_t>(1, std::thread::hardware_concurrency());
    for (const Corpus& corpus : corpora()) {
        const fs::path input = temp / corpus.name;
        corpus.write(input);
        for (const std::size_t workers : {std::size_t{1}, std::size_t{2}, all}) {
            SCOPED_TRACE(std::string(corpus.name) + " with " + std::to_string(workers) + " workers");
            // Must be a named object so that it lives to the end of the loop body and covers the
            // whole pack_all call; an unnamed temporary would be destroyed on this line.
            const ScopedWorkerLimit limit(workers);
            // Named after the worker count, e.g. out_1, out_2 and out_8 on a machine reporting 8
            // threads.
            const fs::path out = temp / ("out_" + std::to_string(workers));
            for (const auto& [packer, digest] : pack_all(input, out)) {
                if (print) {
                    // Printing is limited to the single-worker pass, since one table is wanted.
                    // The output has the form of a RECORDED row and can be pasted in as it is.
                    if (workers == 1) std::cout << "    {\"" << corpus.name << "\", \"" << packer << "\", \"" << digest
                                                << "\"},\n";
                    continue;
                }
                // EXPECT rather than ASSERT, so one mismatch does not hide the others: a run lists
                // every packer that changed, with corpus and worker count from the trace.
                EXPECT_EQ(digest, recorded_digest(corpus.name, packer)) << packer;
            }
            // Frees the archives before the next pass. It also gives a clean start when two counts
            // are equal, e.g. 2 and 2 on a two-thread machine, where both passes use out_2.
            fs::remove_all(out);
        }
    }
}

}  // namespace
}  // namespace vurn
