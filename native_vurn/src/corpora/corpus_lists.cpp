// The study corpus lists. Every call regenerates each dataset it names from scratch (no cache at
// this level), so a digest of a base folder identifies what a study ran on.
#include "corpora/corpus_lists.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "corpora/generators_documents.hpp"
#include "corpora/generators_p11.hpp"
#include "corpora/generators_p5.hpp"
#include "corpora/generators_p7b.hpp"
#include "corpora/generators_p7b_real.hpp"
#include "corpora/generators_p9.hpp"
#include "corpora/generators_project.hpp"
#include "corpora/real_folder_sampler.hpp"
#include "platform/file_io.hpp"
#include "planner/bundle_options.hpp"

namespace vurn {

namespace fs = std::filesystem;

namespace {

using Generator = std::function<void(const fs::path&)>;

// One dataset still to be generated. The id also names the dataset's folder under the list's base
// folder, so ids must be unique within a list and valid as folder names.
struct ListRow {
    std::string id;
    std::string label;
    // Called once per run with the dataset's own root, which is the base folder joined with the
    // id.
    Generator generate;
};

// Joins the list's folder name to the output folder, creates the result and returns it, so that
// all roots a caller derives start from one path.
fs::path make_base_folder(const fs::path& output_dir, std::string_view base_name) {
    fs::path base = output_dir / base_name;
    make_output_folder(base);
    return base;
}

// Rows first, then generation in row order: a failure leaves earlier rows on disk, later ones untouched.
std::vector<CorpusEntry> run_plain_list(const fs::path& output_dir, std::string_view base_name,
                                        const std::vector<ListRow>& rows) {
    // The base folder comes first, so a failure to create it stops the list before any generator
    // has run.
    const fs::path base = make_base_folder(output_dir, base_name);
    std::vector<CorpusEntry> entries;
    entries.reserve(rows.size());
    // Entries are filled in row order, so entries[i] and rows[i] describe the same dataset. The
    // generation loop below relies on that match.
    for (const ListRow& row : rows) {
        entries.push_back(CorpusEntry{row.id, row.label, base / row.id});
    }
    // Each generator writes to the root already stored in its entry, so the returned path and the
    // written folder cannot differ. For the first P5 row that is
    // output_dir/p5_corpora/p5_small_structured_1mb.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        rows[i].generate(entries[i].root);
    }
    return entries;
}

// The P10 and P14 lists label every row with a prefix followed by its id.
std::vector<CorpusEntry> run_prefixed_list(const fs::path& output_dir, std::string_view base_name,
                                           std::string_view label_prefix,
                                           std::vector<std::pair<const char*, Generator>> rows) {
    // Turns the short pairs into full rows and leaves the folder and generation work to
    // run_plain_list. With the prefix "P10_", the id real_logs_config_snapshot gets the label
    // P10_real_logs_config_snapshot.
    std::vector<ListRow> labelled;
    labelled.reserve(rows.size());
    // The rows were taken by value, so each generator can be moved out of its pair without
    // touching anything the caller holds.
    for (auto& [id, generate] : rows) {
        labelled.push_back(ListRow{id, std::string(label_prefix) + id, std::move(generate)});
    }
    return run_plain_list(output_dir, base_name, labelled);
}

// Binds a shard count to the shard writer so it fits the one-argument Generator form. The count is
// captured by value because the callable outlives this call.
Generator shards(std::int32_t count) {
    return [count](const fs::path& root) { write_many_small_shards_corpus(root, count); };
}

// Does the same for the structured writer, which needs a byte target and a scale besides the root.
// Both are captured by value for the same reason.
Generator structured(std::uint64_t target_bytes, std::uint32_t scale) {
    return [target_bytes, scale](const fs::path& root) { write_structured_corpus(root, target_bytes, scale); };
}

// One dataset sampled from a folder on the machine, with a generator to fall back on. max_files,
// max_file_bytes, keep_node_modules and extension_filter go to the sampler unchanged; min_files is
// compared here with the count the sampler returns.
struct RealSampleRow {
    const char* id;
    const char* label;
    std::string_view source;
    std::uint64_t max_files;
    std::uint64_t max_file_bytes;
    bool keep_node_modules;
    std::set<std::string> extension_filter;  // empty: the default extensions
    std::uint64_t min_files;
    void (*fallback)(const fs::path&);
};

}  // namespace

// The byte targets are whole mebibytes: 1048576 is 1 MiB, 26214400 is 25 MiB and 3145728 is 3 MiB.
// The logs row uses the same writer and scale as the small row and differs from it in target size
// alone.
std::vector<CorpusEntry> make_p5_corpora(const fs::path& output_dir) {
    return run_plain_list(output_dir, P5_CORPORA_DIR,
                          {
                              {"p5_small_structured_1mb", "P5A_small_structured", structured(1048576, 1)},
                              {"p5_medium_structured_25mb", "P5B_medium_structured", structured(26214400, 4)},
                              {"p5_many_small_files", "P5C_many_small_files", write_p5_many_small_corpus},
                              {"p5_versioned_sources", "P5D_versioned_sources", write_versioned_sources_corpus},
                              {"p5_logs_json_csv", "P5D_logs_json_csv", structured(3145728, 1)},
                              {"p5_negative_precompressed_random", "P5E_negative_controls",
                               write_p5_negative_controls_corpus},
                          });
}

// The three shard rows share one writer and grow tenfold at each step, from 100 to 1000 to 10000,
// so results across them show the effect of file count.
std::vector<CorpusEntry> make_p7b_corpora(const fs::path& output_dir) {
    return run_plain_list(output_dir, P7B_CORPORA_DIR,
                          {
                              {"many_small_files_100", "P7B_many_small_100", shards(100)},
                              {"many_small_files_1000", "P7B_many_small_1000", shards(1000)},
                              {"many_small_files_10000", "P7B_many_small_10000", shards(10000)},
                              {"mixed_small_medium_files", "P7B_mixed_small_medium", write_mixed_small_medium_corpus},
                              {"negative_precompressed_random_smallfiles", "P7B_negative_smallfiles",
                               write_negative_small_files_corpus},
                          });
}

// Fills six datasets from local folders where enough files are found, and from generators
// otherwise, then adds one negative dataset. What the sampled rows hold therefore depends on the
// machine, while ids, labels, roots and row order stay the same.
std::vector<CorpusEntry> make_p7b_real_corpora(const fs::path& output_dir) {
    // Several rows read the same source folder and are told apart by their limits and filters: the
    // icons row takes just .svg and .json files from the source that the PHP, JS and CSS row
    // samples with the default extensions.
    const std::vector<RealSampleRow> sampled = {
        {"real_like_wp_theme_small", "P7B_real_wp_php_theme", PLUGIN_SAMPLE_SOURCE, 400, 65536, false, {},
         REAL_SAMPLE_MIN_FILES, write_wp_blocks_fallback_corpus},
        {"real_like_php_js_css_project", "P7B_real_php_js_css_project", FRONTEND_SAMPLE_SOURCE, 500, 65536, false,
         {}, REAL_SAMPLE_MIN_FILES, write_components_fallback_corpus},
        {"real_like_docs_markdown_config", "P7B_real_docs_markdown_config", WORKSPACE_SAMPLE_SOURCE, 600, 65536,
         false, {".md", ".json", ".toml", ".yml", ".yaml", ".txt"}, REAL_SAMPLE_MIN_FILES,
         write_docs_config_fallback_corpus},
        {"real_like_node_modules_subset", "P7B_real_node_modules_subset", PACKAGES_SAMPLE_SOURCE, 700, 32768, true,
         {}, REAL_SAMPLE_MIN_FILES, write_components_fallback_corpus},
        {"real_like_icons_svg_json", "P7B_real_icons_svg_json", FRONTEND_SAMPLE_SOURCE, 700, 32768, false,
         {".svg", ".json"}, REAL_SAMPLE_MIN_FILES, write_icons_fallback_corpus},
        {"mixed_real_like_small_medium", "P7B_real_mixed_small_medium", WORKSPACE_SAMPLE_SOURCE, 700, 65536, false,
         {}, REAL_MIXED_SAMPLE_MIN_FILES, write_mixed_small_medium_corpus},
    };
    // The P7B list uses this id too. The two datasets do not collide, because each list has its
    // own base folder.
    const char* negative_id = "negative_precompressed_random_smallfiles";

    const fs::path base = make_base_folder(output_dir, P7B_REAL_CORPORA_DIR);
    std::vector<CorpusEntry> entries;
    entries.reserve(sampled.size() + 1);
    for (const RealSampleRow& row : sampled) {
        entries.push_back(CorpusEntry{row.id, row.label, base / row.id});
    }
    // Appended after the sampled rows, so indexes 0 to sampled.size() - 1 still match between the
    // two vectors and this entry is entries.back().
    entries.push_back(CorpusEntry{negative_id, "P7B_real_negative_smallfiles", base / negative_id});

    // Runs over sampled, not entries: the extra last entry has no sample row and is generated
    // after the loop.
    for (std::size_t i = 0; i < sampled.size(); ++i) {
        const RealSampleRow& row = sampled[i];
        const std::uint64_t copied = copy_real_folder_sample(fs::path(row.source), entries[i].root, row.max_files,
                                                             row.max_file_bytes, row.keep_node_modules,
                                                             row.extension_filter);
        // The limit is inclusive: a sample of exactly min_files files is kept, and one file fewer
        // calls the fallback. The fallback gets the same root as the sampler, so the entry needs
        // no change whichever of them filled it.
        if (copied < row.min_files) {
            row.fallback(entries[i].root);
        }
    }
    write_negative_small_files_corpus(entries.back().root);
    return entries;
}

// Also called by make_p11_perf_corpora, which puts these two rows at the front of its own list.
std::vector<CorpusEntry> make_p9_auto_mixed_corpora(const fs::path& output_dir) {
    return run_plain_list(output_dir, P9_CORPORA_DIR,
                          {
                              {"p9_mixed_project_snapshot", "P9_mixed_project_snapshot",
                               write_mixed_project_snapshot_corpus},
                              {"p9_negative_heterogeneous", "P9_negative_heterogeneous",
                               write_p9_negative_heterogeneous_corpus},
                          });
}

// Five of these six generators also serve the P14 list under other ids, so a change to one of them
// changes the data of both lists.
std::vector<CorpusEntry> make_p10_real_folder_corpora(const fs::path& output_dir) {
    return run_prefixed_list(output_dir, P10_CORPORA_DIR, "P10_",
                             {
                                 {"real_wp_plugin_theme", write_wp_plugin_theme_corpus},
                                 {"real_php_js_css_project", write_php_js_css_project_corpus},
                                 {"real_mixed_docs_media_config", write_mixed_docs_media_config_corpus},
                                 {"real_node_modules_subset", write_node_modules_subset_corpus},
                                 {"real_logs_config_snapshot", write_logs_config_corpus},
                                 {"negative_heterogeneous_precompressed_random", write_negative_heterogeneous_corpus},
                             });
}

// Returns five rows: the two P9 rows, whose roots stay under the P9 base folder, then three under
// the P11 one. Callers must use each entry's root and not build a path from its id;
// p11_large_text_logs, for example, lies in large_text_logs.
std::vector<CorpusEntry> make_p11_perf_corpora(const fs::path& output_dir) {
    std::vector<CorpusEntry> entries = make_p9_auto_mixed_corpora(output_dir);
    const fs::path base = make_base_folder(output_dir, P11_CORPORA_DIR);
    // These rows' folder names differ from their ids.
    const std::size_t first = entries.size();
    entries.push_back(CorpusEntry{"p11_media_store_heavy", "P11_media_store_heavy", base / "media_store_heavy"});
    entries.push_back(CorpusEntry{"p11_many_small_files", "P11_many_small_files", base / "many_small_files"});
    entries.push_back(CorpusEntry{"p11_large_text_logs", "P11_large_text_logs", base / "large_text_logs"});
    // first was taken before the three rows were added, so it is 2 here and the writers below fill
    // entries 2, 3 and 4. Their order must follow the order of the push_back calls above.
    write_media_store_heavy_corpus(entries[first].root);
    write_many_small_js_corpus(entries[first + 1].root);
    write_large_text_logs_corpus(entries[first + 2].root);
    return entries;
}

// Generates both source lists in full and has no base folder of its own; the rows keep the roots
// those lists gave them.
std::vector<CorpusEntry> make_p12_corpora(const fs::path& output_dir) {
    const std::vector<CorpusEntry> p11 = make_p11_perf_corpora(output_dir);
    const std::vector<CorpusEntry> p10 = make_p10_real_folder_corpora(output_dir);
    std::map<std::string, CorpusEntry> merged;
    // P10 comes second, so its row would win if an id were in both lists. The ids are distinct at
    // present, and 5 plus 6 rows give 11.
    for (const auto* rows : {&p11, &p10}) {
        for (const CorpusEntry& row : *rows) {
            merged.insert_or_assign(row.id, row);
        }
    }
    std::vector<CorpusEntry> entries;
    entries.reserve(merged.size());
    // Map order is the result order: negative_ first, then p11_, p9_ and real_, since "1" sorts
    // before "9". Moving a row out leaves the map's separate key intact.
    for (auto& [id, row] : merged) {
        entries.push_back(std::move(row));
    }
    return entries;
}

// Generates all eleven P10 and P11 datasets but returns four. The other seven stay on disk under
// their own base folders.
std::vector<CorpusEntry> make_p13_corpora(const fs::path& output_dir) {
    const std::vector<CorpusEntry> p10 = make_p10_real_folder_corpora(output_dir);
    const std::vector<CorpusEntry> p11 = make_p11_perf_corpora(output_dir);
    std::vector<CorpusEntry> entries;
    // Rows are picked by literal id, so an id renamed in its own list must be renamed here too, or
    // its row drops out without an error. The result keeps source order: the P10 row first, then
    // media, small files and logs.
    for (const CorpusEntry& row : p10) {
        if (row.id == "real_mixed_docs_media_config") {
            entries.push_back(row);
        }
    }
    for (const CorpusEntry& row : p11) {
        if (row.id == "p11_media_store_heavy" || row.id == "p11_many_small_files" || row.id == "p11_large_text_logs") {
            entries.push_back(row);
        }
    }
    return entries;
}

// Shares its generators with P10 except that write_docs_config_corpus stands where P10 has the
// negative dataset. Its separate base folder keeps the two sets of trees apart.
std::vector<CorpusEntry> make_p14_beta_corpora(const fs::path& output_dir) {
    return run_prefixed_list(output_dir, P14_CORPORA_DIR, "P14_",
                             {
                                 {"wp_plugin_theme_like", write_wp_plugin_theme_corpus},
                                 {"php_js_css_project_like", write_php_js_css_project_corpus},
                                 {"docs_config_like", write_docs_config_corpus},
                                 {"mixed_media_docs_config", write_mixed_docs_media_config_corpus},
                                 {"node_modules_subset_like", write_node_modules_subset_corpus},
                                 {"logs_text_heavy", write_logs_config_corpus},
                             });
}

// Pairs each dataset with the profile to pack it with, so it returns ProfiledCorpusEntry and
// cannot go through run_plain_list, whose rows carry labels.
std::vector<ProfiledCorpusEntry> make_p16_corpora(const fs::path& output_dir) {
    struct Row {
        const char* id;
        std::string_view profile;
        Generator generate;
    };
    // The first two rows use the same writer and count under different ids, so two profiles can be
    // compared on like input, each in its own folder.
    const std::vector<Row> rows = {
        {"p7b_many_small_1000", PROFILE_SMALL_FILES, shards(1000)},
        {"p7b_solid_many_small_1000", PROFILE_P7B_SOLID, shards(1000)},
        {"wp_plugin_theme_like", PROFILE_AUTO_MIXED, write_wp_plugin_theme_corpus},
        {"php_js_css_project_like", PROFILE_AUTO_MIXED, write_php_js_css_project_corpus},
        {"docs_config_like", PROFILE_AUTO_MIXED, write_docs_config_corpus},
        {"logs_text_heavy", PROFILE_AUTO_MIXED, write_logs_config_corpus},
        {"negative_mixed_precompressed_random", PROFILE_AUTO_MIXED, write_negative_heterogeneous_corpus},
    };
    const fs::path base = make_base_folder(output_dir, P16_CORPORA_DIR);
    std::vector<ProfiledCorpusEntry> entries;
    entries.reserve(rows.size());
    for (const Row& row : rows) {
        // The values are positional: root comes second and profile last, unlike CorpusEntry, where
        // root is last.
        entries.push_back(ProfiledCorpusEntry{row.id, base / row.id, std::string(row.profile)});
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        rows[i].generate(entries[i].root);
    }
    return entries;
}

}  // namespace vurn
