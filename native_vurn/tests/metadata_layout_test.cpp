// The metadata-layout module: file rows from a manifest, deep metadata statistics on the worked
// example and its edges, the two name rules side by side, and the eight simulated layouts.
#include "vurn/metadata_layout.hpp"

#include <gtest/gtest.h>

#include <array>

#include "harness/manifest_fixtures.hpp"
#include "harness/metadata_compaction.hpp"
#include "test_support.hpp"

namespace vurn {
namespace {

using testing::manifest_of;

// ---- file rows

TEST(MetadataFileRows, DerivesEveryFieldFromTheEntry) {
    // The four entries cover the ways a row can be filled: a stream that the directory lists, no
    // stream at all, a stream the directory lacks, and an offset without a stream. The third names
    // its family through selected_family instead of family, and the second names none, which gives
    // "unknown".
    const Json manifest = manifest_of(
        {{.path = "src/app/main.js", .size = 10, .stream = 1, .offset = 5, .family = "text",
          .selection_reason = "small_text"},
         {.path = "README", .size = 3},
         {.path = "Docs/IMG_0001.JPG", .size = 4, .stream = 7, .offset = 0, .selected_family = "media"},
         {.path = "lib.d/LICENSE", .size = 6, .offset = 9, .family = "legal"}},
        {testing::stream_entry(1, "LZ_RANGE", 20)});
    const std::vector<MetadataFileRow> rows = collect_metadata_file_rows(manifest);
    // The strings come before the numbers, so the positional initialisers below must keep that
    // order: eight texts, then size, stream and offset.
    struct Expected {
        const char *path, *parent, *name, *extension, *family, *method, *mode, *reason;
        std::uint64_t size, stream, offset;
    };
    // The extension comes out in lower case, which is why IMG_0001.JPG gives ".jpg" while its path
    // and file name keep their capitals. A stream id of 0 in a row stands for no stream, and goes
    // with "chunked" and "chunk_sequence".
    const Expected expected[] = {
        {"src/app/main.js", "src/app", "main.js", ".js", "text", "LZ_RANGE", "bundle_stream_slice", "small_text", 10,
         1, 5},
        {"README", ".", "README", "", "unknown", "chunked", "chunk_sequence", "", 3, 0, 0},
        // No stream 7 in the directory: the method is unknown, the file still restores from a slice.
        {"Docs/IMG_0001.JPG", "Docs", "IMG_0001.JPG", ".jpg", "media", "unknown", "bundle_stream_slice", "", 4, 7, 0},
        // The last dot of the whole path counts; an offset without a stream is kept.
        {"lib.d/LICENSE", "lib.d", "LICENSE", ".d/license", "legal", "chunked", "chunk_sequence", "", 6, 0, 9},
    };
    // This has to stop the test on a mismatch, because the loop uses the row index to read the
    // expected table as well.
    ASSERT_EQ(rows.size(), std::size(expected));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const MetadataFileRow& row = rows[i];
        const Expected& e = expected[i];
        SCOPED_TRACE(e.path);
        EXPECT_EQ(row.canonical_path, e.path);
        EXPECT_EQ(row.parent_dir, e.parent);
        EXPECT_EQ(row.file_name, e.name);
        EXPECT_EQ(row.extension, e.extension);
        EXPECT_EQ(row.family, e.family);
        EXPECT_EQ(row.method, e.method);
        EXPECT_EQ(row.restore_mode, e.mode);
        EXPECT_EQ(row.selection_reason, e.reason);
        EXPECT_EQ(row.original_file_size, e.size);
        EXPECT_EQ(row.bundle_payload_stream_id, e.stream);
        EXPECT_EQ(row.bundle_offset, e.offset);
    }
    EXPECT_TRUE(collect_metadata_file_rows(manifest_of({})).empty());
}

TEST(MetadataFileRows, MalformedManifestsFail) {
    using testing::failure_of;
    // The manifest is built complete and then loses one key, so the message can come from that key
    // alone.
    Json no_table = manifest_of({});
    json_as_object(no_table).erase("file_table");
    EXPECT_EQ(failure_of([&] { (void)collect_metadata_file_rows(no_table); }), "missing JSON key: file_table");
    // A negative size and one beyond 64 bits are refused with the same message, which names the
    // field; neither is wrapped or clamped into a row.
    EXPECT_EQ(failure_of([] { (void)collect_metadata_file_rows(manifest_of({{.path = "a", .size = -1}})); }),
              "corrupt manifest number: original_file_size");
    EXPECT_EQ(failure_of([] { (void)collect_metadata_file_rows(manifest_of({{.path = "a", .size = 1e30}})); }),
              "corrupt manifest number: original_file_size");
    // A bundle entry needs the stream directory to name its method.
    Json no_streams = manifest_of({{.path = "a", .size = 1, .stream = 3}});
    json_as_object(no_streams).erase("payload_stream_directory");
    EXPECT_EQ(failure_of([&] { (void)collect_metadata_file_rows(no_streams); }),
              "missing JSON key: payload_stream_directory");
}

// ---- the two name rules

TEST(NameRules, StemStripsDigitsFirstTemplateCutsTheExtensionFirst) {
    // "v2.0.1" shows the difference in order. The stem drops the 1, leaving "v2.0.", then cuts at
    // the last dot to give "v2.0". The template cuts ".1" first, leaving "v2.0", then drops the 0
    // to give "v2.". Where nothing would be left, as with "2024", the stem is the whole name and
    // the template is "_".
    struct Case {
        const char* name;
        const char* stem;      // file_name_stem: digits off, then the extension
        const char* name_template;  // file_name_template: extension off, then digits; "_" when empty
    };
    const Case cases[] = {
        {"module12.js", "module12", "module"},
        {"2024", "2024", "_"},
        {".gitignore", ".gitignore", "_"},
        {"app.log.3", "app.log", "app.log"},
        {"img_007", "img_", "img_"},
        {"page_12.md", "page_12", "page_"},
        {"v2.0.1", "v2.0", "v2."},
        {"README", "README", "README"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(file_name_stem(c.name), c.stem) << c.name;
        EXPECT_EQ(file_name_template(c.name), c.name_template) << c.name;
    }
    // The stem takes the file name from a whole path, "/" or "\" separated.
    EXPECT_EQ(file_name_stem("docs/page_3.md"), "page_3");
    EXPECT_EQ(file_name_stem("docs\\2024"), "2024");
}

// ---- deep statistics

MetadataFileRow row_of(std::string path, std::uint64_t size, std::uint64_t stream, std::uint64_t offset,
                       std::string family, std::string method, std::string reason) {
    // Parent and file name are split at the last "/", and the extension starts at the last dot of
    // the whole path. Unlike the rows collected from a manifest, this one does not put the
    // extension in lower case, so tests should pass it as they want it counted. The restore mode
    // is fixed to a slice even for stream 0; a test that needs another mode sets it afterwards.
    MetadataFileRow row;
    row.canonical_path = path;
    const std::size_t slash = path.rfind('/');
    row.parent_dir = slash == std::string::npos ? "." : path.substr(0, slash);
    row.file_name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = path.rfind('.');
    row.extension = dot == std::string::npos ? "" : path.substr(dot);
    row.family = std::move(family);
    row.method = std::move(method);
    row.restore_mode = "bundle_stream_slice";
    row.selection_reason = std::move(reason);
    row.original_file_size = size;
    row.bundle_payload_stream_id = stream;
    row.bundle_offset = offset;
    return row;
}

// Puts the numeric statistics in one array so that a single comparison checks them all. The order
// here is the order of the expected lists in the tests, so a field moved or added here must be
// moved or added there too. The name of the largest component is text and is checked apart.
std::array<std::uint64_t, 21> counters_of(const DeepMetadataStats& s) {
    return {s.total_path_chars,
            s.unique_prefix_count,
            s.repeated_prefix_bytes,
            s.extension_repetition_bytes,
            s.filename_stem_repetition_score,
            s.estimated_prefix_dict_savings,
            s.repeated_family_id_bytes,
            s.repeated_method_id_bytes,
            s.repeated_restore_mode_bytes,
            s.repeated_size_class_bytes,
            s.estimated_row_template_savings,
            s.monotonic_offset_delta_bytes,
            s.varint_length_bytes,
            s.repeated_small_length_bucket_bytes,
            s.estimated_offset_table_savings,
            s.bundle_count,
            s.bundle_header_bytes,
            s.family_table_bytes,
            s.restore_segment_bytes,
            s.selection_reason_bytes,
            s.largest_potential_component_bytes};
}

TEST(DeepMetadata, WorkedExample) {
    // The two docs rows share folder, extension, family, method and size class, while the media
    // row shares only the restore mode with them, so the repeat counters can be worked out by
    // hand.
    const std::vector<MetadataFileRow> rows = {
        row_of("docs/page_1.md", 500, 1, 0, "docs", "LZ_RANGE", "small_text"),
        row_of("docs/page_2.md", 500, 1, 500, "docs", "LZ_RANGE", "small_text"),
        row_of("media/photo_1.jpg", 12000, 2, 0, "media", "STORE", ""),
    };
    const DeepMetadataStats stats = attribute_deep_metadata(rows, 2);
    // Some of the figures: paths of 14 + 14 + 17 characters give 45; "docs" on two rows gives 8
    // and ".md" on two rows 6; the prefix savings are 8 / 2 + 6 / 2 + 2 = 9. The offset deltas are
    // 0 and 500 in stream 1 and 0 in stream 2, which take 1 + 2 + 1 = 4 bytes as varints. The
    // sizes 500, 500 and 12000 take two bytes each, so 6.
    const std::array<std::uint64_t, 21> expected = {45, 2, 8, 6, 2, 9, 1, 1, 2, 1, 2,
                                                    4, 6, 1, 0, 2, 16, 10, 13, 20, 10};
    EXPECT_EQ(counters_of(stats), expected);
    // "small_text" on two rows is 20 bytes, counted at half, so 10; that beats the 9 of the path
    // prefix.
    EXPECT_EQ(stats.largest_potential_component, "selection_reason");
}

TEST(DeepMetadata, Edges) {
    const DeepMetadataStats none = attribute_deep_metadata({}, 0);
    EXPECT_EQ(counters_of(none), (std::array<std::uint64_t, 21>{}));
    EXPECT_EQ(none.largest_potential_component, "");

    // Bundles count even without rows: 3 headers of 8 bytes make 24, and a quarter of that, 6,
    // enters the choice of the largest component.
    const DeepMetadataStats headers_only = attribute_deep_metadata({}, 3);
    EXPECT_EQ(headers_only.bundle_count, 3u);
    EXPECT_EQ(headers_only.bundle_header_bytes, 24u);
    EXPECT_EQ(headers_only.largest_potential_component, "bundle_header");
    EXPECT_EQ(headers_only.largest_potential_component_bytes, 6u);

    // A single row repeats nothing, so the repeat counters stay 0. Its offset of 300 does not fit
    // in the 7 bits of one varint byte and takes two.
    const DeepMetadataStats one = attribute_deep_metadata({row_of("a/b.c", 1, 4, 300, "f", "m", "")}, 1);
    EXPECT_EQ(one.monotonic_offset_delta_bytes, 2u);
    EXPECT_EQ(one.estimated_offset_table_savings, 0u);
    EXPECT_EQ(one.repeated_prefix_bytes + one.extension_repetition_bytes + one.filename_stem_repetition_score +
                  one.repeated_family_id_bytes + one.repeated_size_class_bytes,
              0u);

    // A folder counts once for each of its rows as soon as it has more than one: three rows of
    // "src" give 3 * 3 = 9, and the lone "lib" adds nothing.
    const DeepMetadataStats src = attribute_deep_metadata(
        {row_of("src/a.x", 1, 0, 0, "f", "m", ""), row_of("src/b.y", 1, 0, 0, "f", "m", ""),
         row_of("src/c.z", 1, 0, 0, "f", "m", ""), row_of("lib/d.w", 1, 0, 0, "f", "m", "")},
        0);
    EXPECT_EQ(src.repeated_prefix_bytes, 9u);
    EXPECT_EQ(src.unique_prefix_count, 2u);

    // Two streams of 0, 100, 200 give three delta bytes each; an unsorted stream is sorted first.
    std::vector<MetadataFileRow> streams;
    for (const std::uint64_t stream : {1, 2}) {
        for (const std::uint64_t offset : {200, 0, 100}) streams.push_back(row_of("a", 1, stream, offset, "f", "m", ""));
    }
    // Sorted, each stream has the deltas 0, 100 and 100, one byte each. Without the sort the
    // leading 200 would already take two bytes, and later deltas would be negative.
    EXPECT_EQ(attribute_deep_metadata(streams, 2).monotonic_offset_delta_bytes, 6u);
    // The first three rows are those of stream 1, so this is the unsorted stream on its own.
    streams.resize(3);
    EXPECT_EQ(attribute_deep_metadata(streams, 1).monotonic_offset_delta_bytes, 3u);

}

// Extension and folder bytes are halved separately: 3 and 3 give 1 + 1, not 3.
TEST(DeepMetadata, PrefixSavingsHalveEachTermOnItsOwn) {
    // Families, methods, size classes and file names all differ, so that only the folder and the
    // extension repeat.
    MetadataFileRow a = row_of("a/p", 1, 0, 0, "f1", "m1", "");
    MetadataFileRow b = row_of("a/q", 100, 0, 0, "f2", "m2", "");
    MetadataFileRow c = row_of("a/r", 300, 0, 0, "f3", "m3", "");
    // The paths have no dot, so the extension is set by hand. The loop goes over pointers because
    // a list of the rows themselves would hold copies.
    for (MetadataFileRow* row : {&a, &b, &c}) row->extension = "x";
    const DeepMetadataStats stats = attribute_deep_metadata({a, b, c}, 0);
    EXPECT_EQ(stats.extension_repetition_bytes, 3u);
    EXPECT_EQ(stats.repeated_prefix_bytes, 3u);
    EXPECT_EQ(stats.estimated_prefix_dict_savings, 2u);
}

TEST(DeepMetadata, SizeClassesAndTies) {
    struct Case {
        std::uint64_t size, size_class;
    };
    // A size takes the first class that is not below it, out of 64, 256, 1024, 4096 and 65536. The
    // bounds are inclusive, and the last class also takes what is larger than itself.
    for (const Case& c : {Case{0, 64}, Case{64, 64}, Case{65, 256}, Case{1024, 1024}, Case{4096, 4096},
                          Case{4097, 65536}, Case{10'000'000, 65536}}) {
        EXPECT_EQ(metadata_size_class(c.size), c.size_class) << c.size;
    }
    // path_prefix (folder bytes 24 / 2) ties selection_reason (24 / 2); the name first in byte order wins.
    MetadataFileRow a = row_of("twelve_chars/a.x", 1, 0, 0, "f1", "m1", "123456789012");
    MetadataFileRow b = row_of("twelve_chars/b.y", 100, 0, 0, "f2", "m2", "123456789012");
    // With a second restore mode no row field repeats, so the template savings are 0 and cannot
    // disturb the tie.
    b.restore_mode = "chunk_sequence";
    const DeepMetadataStats tie = attribute_deep_metadata({a, b}, 0);
    EXPECT_EQ(tie.estimated_prefix_dict_savings, 12u);
    EXPECT_EQ(tie.selection_reason_bytes, 24u);
    EXPECT_EQ(tie.estimated_row_template_savings, 0u);
    EXPECT_EQ(tie.largest_potential_component, "path_prefix");
    EXPECT_EQ(tie.largest_potential_component_bytes, 12u);

    // A value seen n times saves n - 1 times the unit: (3 - 1) * 2 + (2 - 1) * 2 = 6, and a value
    // seen once saves nothing.
    EXPECT_EQ(sum_repeat_savings({{"a", 1}, {"b", 3}, {"c", 2}}, 2), 6u);
    EXPECT_EQ(sum_size_class_repeat_savings({{64, 4}, {256, 1}}, 1), 3u);
}

// ---- layout simulator

const LayoutBaseSizes WORKED_BASE{900, 880, 200, 30, 90, 15, 8, 16};

// Sets only the statistics the layouts draw on. The prefix savings of 50 are deliberately above
// the path table's 30 bytes in WORKED_BASE, so the cap on a table's savings is exercised too.
DeepMetadataStats worked_stats() {
    DeepMetadataStats stats;
    stats.estimated_prefix_dict_savings = 50;
    stats.estimated_row_template_savings = 40;
    stats.estimated_offset_table_savings = 12;
    stats.family_table_bytes = 8;
    stats.bundle_header_bytes = 16;
    return stats;
}

TEST(LayoutSimulator, WorkedExampleAllEightLayouts) {
    struct Expected {
        const char* name;
        std::uint64_t archive, manifest, path, file, offset, family, bundle, vs_v3, vs_v4;
        const char *implementation, *reader, *extract, *compatibility;
    };
    // A layout takes a share of each saving, at most the table's own size, and the sum comes off
    // both manifest and archive. For the first compaction row that is 40 / 2 + 12 / 4 = 23, so 900
    // becomes 877 and 200 becomes 177. For the aggressive row it is 30 (50 capped) + 40 + 12 + 4 +
    // 8 = 94, so 806. Savings against the p9-v4 archive of 880 stop at 0, as for the bundle offset
    // table with 884.
    const Expected expected[] = {
        {"current_p9_v3", 900, 200, 30, 90, 15, 8, 16, 0, 0, "low", "low", "low", "low"},
        {"p9_v4_file_row_compaction", 877, 177, 30, 70, 12, 8, 16, 23, 3, "low", "low", "low", "low"},
        {"p9_v5_prefix_dict_sim", 870, 170, 0, 90, 15, 8, 16, 30, 10, "low", "low", "low", "low"},
        {"p9_v5_prefix_dict_plus_offset_delta_sim", 858, 158, 0, 90, 3, 8, 16, 42, 22, "medium", "medium", "low",
         "low"},
        {"p9_v5_prefix_dict_plus_file_row_templates_sim", 828, 128, 0, 50, 15, 6, 16, 72, 52, "medium", "medium",
         "low", "low"},
        {"p7b_v3_bundle_offset_table_sim", 884, 184, 30, 90, 3, 8, 12, 16, 0, "low", "low", "low", "low"},
        {"p9_v5_aggressive_sim", 806, 106, 0, 50, 3, 4, 8, 94, 74, "high", "high", "medium", "medium"},
        {"guarded_store_minimal_metadata_sim", 843, 143, 5, 70, 9, 6, 12, 57, 37, "medium", "medium", "low", "low"},
    };
    const std::vector<LayoutScenario> scenarios = simulate_metadata_layouts(worked_stats(), WORKED_BASE);
    ASSERT_EQ(scenarios.size(), std::size(expected));
    for (std::size_t i = 0; i < scenarios.size(); ++i) {
        const LayoutScenario& s = scenarios[i];
        const Expected& e = expected[i];
        SCOPED_TRACE(e.name);
        EXPECT_EQ(s.layout_name, e.name);
        // Ties the order of the scenarios to LAYOUT_NAMES, so that an index means the same layout
        // in both.
        EXPECT_EQ(s.layout_name, LAYOUT_NAMES[i]);
        EXPECT_EQ(s.estimated_archive_bytes, e.archive);
        EXPECT_EQ(s.estimated_manifest_bytes, e.manifest);
        EXPECT_EQ(s.estimated_path_table_bytes, e.path);
        EXPECT_EQ(s.estimated_file_table_bytes, e.file);
        EXPECT_EQ(s.estimated_offset_table_bytes, e.offset);
        EXPECT_EQ(s.estimated_family_table_bytes, e.family);
        EXPECT_EQ(s.estimated_bundle_header_bytes, e.bundle);
        EXPECT_EQ(s.estimated_savings_vs_p9_v3, e.vs_v3);
        EXPECT_EQ(s.estimated_savings_vs_p9_v4, e.vs_v4);
        EXPECT_EQ(s.implementation_risk, e.implementation);
        EXPECT_EQ(s.reader_complexity, e.reader);
        EXPECT_EQ(s.extract_file_risk, e.extract);
        // The same for all eight layouts, so the table has no column for it.
        EXPECT_EQ(s.path_safety_risk, "low");
        EXPECT_EQ(s.backward_compatibility_risk, e.compatibility);
    }
}

TEST(LayoutSimulator, Edges) {
    // All statistics 0: every layout keeps the base sizes, each with its own risks.
    for (const LayoutScenario& s : simulate_metadata_layouts(DeepMetadataStats{}, WORKED_BASE)) {
        EXPECT_EQ(s.estimated_archive_bytes, 900u) << s.layout_name;
        EXPECT_EQ(s.estimated_manifest_bytes, 200u) << s.layout_name;
        EXPECT_EQ(s.estimated_file_table_bytes, 90u) << s.layout_name;
        EXPECT_EQ(s.estimated_savings_vs_p9_v3, 0u) << s.layout_name;
    }
    // A p9-v4 archive larger than the p9-v3 one: the current layout already saves against it.
    LayoutBaseSizes bigger_v4 = WORKED_BASE;
    bigger_v4.p9_v4_archive_bytes = 950;
    EXPECT_EQ(simulate_metadata_layouts(worked_stats(), bigger_v4)[0].estimated_savings_vs_p9_v4, 50u);

    // A total that reaches the manifest and the archive leaves both as they were.
    const LayoutBaseSizes small{20, 25, 10, 30, 90, 15, 8, 16};
    // The savings come to 30 (50 capped) + 40 + 12 = 82, more than the manifest's 10 and the
    // archive's 20. Subtracting them from these unsigned sizes would wrap round.
    const LayoutScenario s = make_layout_scenario(small, "x", {50, 40, 12, 0, 0}, "high", "low");
    EXPECT_EQ(s.estimated_manifest_bytes, 10u);
    EXPECT_EQ(s.estimated_archive_bytes, 20u);
    EXPECT_EQ(s.estimated_savings_vs_p9_v3, 0u);
    EXPECT_EQ(s.estimated_savings_vs_p9_v4, 5u);
    // The single tables still shrink by their savings even though the totals were left alone, so
    // here the tables no longer add up to the change in the archive.
    EXPECT_EQ(s.estimated_path_table_bytes, 0u);
    // The two risk arguments act separately: "high" in the first raises the compatibility risk to
    // "medium", and "high" in the second raises the extract risk to "medium". A "medium" argument
    // leaves both at "low", as the table of eight layouts shows.
    EXPECT_EQ(s.extract_file_risk, "low");
    EXPECT_EQ(s.backward_compatibility_risk, "medium");

    // Zero family and bundle bases cap those savings at 0.
    LayoutBaseSizes no_tables = WORKED_BASE;
    no_tables.family_table_bytes = 0;
    no_tables.bundle_header_bytes = 0;
    // Both savings of 100 meet tables of 0 bytes, so nothing is taken off and the archive stays at
    // 900.
    const LayoutScenario capped = make_layout_scenario(no_tables, "y", {0, 0, 0, 100, 100}, "low", "high");
    EXPECT_EQ(capped.estimated_archive_bytes, 900u);
    EXPECT_EQ(capped.extract_file_risk, "medium");

    // A scenario built without the helper starts with all five risks at "low"; joining them checks
    // the five in one comparison.
    const LayoutScenario defaults;
    EXPECT_EQ(defaults.implementation_risk + defaults.reader_complexity + defaults.extract_file_risk +
                  defaults.path_safety_risk + defaults.backward_compatibility_risk,
              "lowlowlowlowlow");
}

}  // namespace
}  // namespace vurn
