// The P20 attribution, simulator and writer-decision studies on prepared profiles and scenarios:
// the aggregate potential, the eight-layout aggregation with its recommendations, and the P20C
// choice of a conservative candidate, with the exact rows and summaries they give.
#include <gtest/gtest.h>

#include "bundle_study_test_support.hpp"
#include "studies/p20a_deep_metadata.hpp"
#include "studies/p20b_layout_simulator.hpp"
#include "harness/future_manifest_archive.hpp"
#include "studies/p20c_physical_writer.hpp"
#include "studies/p20d_experimental_beta.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Checks the decision rules of the P20 layout studies on hand-made data, then runs the four study
// commands in sequence on real corpora. The small helpers build profiles and scenarios in which
// only the numbers under test differ, while the risk ratings come from the simulator itself.
// Savings flow from profiles into a total for each layout, and that total, the count of profiles
// that gain and the risks decide the recommendation and the P20C choice. In the chain test the
// commands share one output folder and must run in order, since each later study starts from what
// the earlier ones left there.
MetadataStudyProfile profile_with(std::string id, DeepMetadataStats deep) {
    MetadataStudyProfile profile;
    profile.id = std::move(id);
    profile.deep = std::move(deep);
    return profile;
}

TEST(P20aAggregatePotential, SumsHalvedPerProfileValuesAndBreaksTiesByName) {
    DeepMetadataStats reasons;
    reasons.selection_reason_bytes = 3;  // halved per profile: 1 + 1, not 3
    // Integer division makes the order of steps visible: 3 / 2 gives 1 for each profile and the
    // sum is 2, while summing first would give 6 / 2 = 3.
    EXPECT_EQ(largest_aggregate_potential({profile_with("a", reasons), profile_with("b", reasons)}).bytes, 2u);
    // One byte is enough to be named, as every other potential here is zero.
    EXPECT_EQ(largest_aggregate_potential({profile_with("a", reasons)}).name, "selection_reason");

    DeepMetadataStats tie;
    tie.estimated_offset_table_savings = 7;
    tie.estimated_prefix_dict_savings = 7;
    const AggregatePotential tied = largest_aggregate_potential({profile_with("a", tie)});
    // Both components reach 7 bytes, so only the name decides, and the one that sorts first wins.
    EXPECT_EQ(tied.name, "offset_layout");
    EXPECT_EQ(tied.bytes, 7u);

    DeepMetadataStats headers;
    headers.bundle_header_bytes = 30;  // a quarter per profile: 7 + 7
    DeepMetadataStats prefix;
    prefix.estimated_prefix_dict_savings = 13;
    // The value 13 is picked to lie between 7 and 14. Comparing single profiles would choose the
    // prefix dictionary, and only the sum over profiles puts the headers ahead.
    const AggregatePotential summed =
        largest_aggregate_potential({profile_with("a", headers), profile_with("b", headers), profile_with("c", prefix)});
    EXPECT_EQ(summed.name, "bundle_header");
    // Dividing after the sum would give 60 / 4 = 15, so 14 also fixes that each profile is rounded
    // down by itself.
    EXPECT_EQ(summed.bytes, 14u);

    // A largest value of zero is reported as no component at all, not as the first name among
    // equals.
    const AggregatePotential none = largest_aggregate_potential({profile_with("a", {})});
    EXPECT_EQ(none.name, "none");
    EXPECT_EQ(none.bytes, 0u);
    // An empty list is valid input and gives the same answer as profiles without any potential.
    EXPECT_EQ(largest_aggregate_potential({}).name, "none");
}

TEST(P20aReports, RowsAndSummaryOfPreparedProfiles) {
    ScratchDir scratch;
    const fs::path out = scratch / "out";
    fs::create_directories(out);
    DeepMetadataStats deep;
    deep.total_path_chars = 45;
    deep.unique_prefix_count = 2;
    deep.selection_reason_bytes = 20;
    deep.monotonic_offset_delta_bytes = 4;
    // The name and byte count are set by hand because the report writer is given finished
    // statistics; the deep row must show them as they are.
    deep.largest_potential_component = "selection_reason";
    deep.largest_potential_component_bytes = 10;
    // The comma in the id forces the CSV field to be quoted in each of the three matrices.
    MetadataStudyProfile first = profile_with("docs,config", deep);
    first.pack_p9_v3.archive_bytes = 900;
    first.pack_p9_v4.archive_bytes = 880;
    first.pack_p9_v3.manifest_bytes = 200;
    const std::vector<std::string> lines =
        run_capturing([&] { write_p20a_reports(out, {first, profile_with("empty", {})}); });

    EXPECT_EQ(lines, (std::vector<std::string>{
                         "p20a_deep_metadata_attribution_ok=true",
                         "matrix=" + (out / P20A_DEEP_METADATA_MATRIX_NAME).generic_string(),
                         "path_prefix_matrix=" + (out / P20A_PATH_PREFIX_MATRIX_NAME).generic_string(),
                         "offset_layout_matrix=" + (out / P20A_OFFSET_LAYOUT_MATRIX_NAME).generic_string(),
                         "summary=" + (out / P20A_SUMMARY_NAME).generic_string()}));
    const std::vector<std::string> deep_lines = matrix_lines(out / P20A_DEEP_METADATA_MATRIX_NAME);
    ASSERT_EQ(deep_lines.size(), 3u);
    // Fields left unset in the profile appear as 0, so a column that moves or is swapped shifts
    // one of the few nonzero numbers and breaks the match.
    EXPECT_EQ(deep_lines[1],
              "\"docs,config\",900,880,200,0,0,0,45,2,0,0,0,0,0,0,0,0,0,0,0,0,0,20,selection_reason,10,"
              "p20a_read_only_deep_metadata_attribution");
    // A profile whose statistics choose no component leaves the name empty.
    EXPECT_EQ(deep_lines[2], "empty,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,,0,p20a_read_only_deep_metadata_attribution");
    EXPECT_EQ(matrix_lines(out / P20A_PATH_PREFIX_MATRIX_NAME)[1],
              "\"docs,config\",45,2,0,0,0,0,p20a_path_prefix_redundancy");
    EXPECT_EQ(matrix_lines(out / P20A_OFFSET_LAYOUT_MATRIX_NAME)[1],
              "\"docs,config\",4,0,0,0,0,p20a_offset_layout_redundancy");

    const std::string matrix_folder = out.generic_string() + "/";
    // The whole summary is compared, so any change of wording needs a change here. The 10
    // estimated bytes are half of the 20 selection-reason bytes of the first profile; the empty
    // profile adds nothing.
    EXPECT_EQ(read_text(out / P20A_SUMMARY_NAME),
              "# Native VURN P20A Deep Metadata Layout Attribution\n\n"
              "Status: `passed`\n\n"
              "P20A is read-only attribution. It writes no new archive format and changes no default behavior.\n\n"
              "## Result\n\n"
              "- profiles inspected: `2`\n"
              "- largest aggregate remaining metadata potential: `selection_reason` (`10` estimated bytes)\n"
              "- P17A captured only part of P16A because it compacted file rows conservatively but did not redesign "
              "prefix dictionaries, selection-reason storage, or offset tables deeply.\n\n"
              "## Interpretation\n\n"
              "A p9-v5 simulation is useful, but another physical writer should be gated by low reader/extract risk "
              "and clear savings over p9-v4. Do not optimise guarded STORE behavior by forcing structure "
              "extraction.\n\n"
              "Raw outputs:\n\n"
              "- `" + matrix_folder + "native_vurn_p20a_deep_metadata_matrix.csv`\n"
              "- `" + matrix_folder + "native_vurn_p20a_path_prefix_matrix.csv`\n"
              "- `" + matrix_folder + "native_vurn_p20a_offset_layout_matrix.csv`\n");
}

// A scenario of the given layout with the risks the simulator gives it.
LayoutScenario scenario(std::string_view name, std::uint64_t savings_vs_p9_v4) {
    // Taking the scenario from the simulator keeps the tests on its real risk ratings. The loop
    // variable is a copy, so the saving can be set on it before it is returned.
    for (LayoutScenario s : simulate_metadata_layouts({}, {})) {
        if (s.layout_name == name) {
            s.estimated_savings_vs_p9_v4 = savings_vs_p9_v4;
            return s;
        }
    }
    // This marks the test as failed but does not stop it, so the function still has to return
    // something; the empty scenario serves for that.
    ADD_FAILURE() << "no layout " << name;
    return {};
}

// The count and the total are given directly, and the scenario is there for its risk ratings, so
// its own saving stays 0.
LayoutAggregate aggregate_of(std::string_view name, std::int32_t positive, std::uint64_t total) {
    return {positive, total, scenario(name, 0)};
}

TEST(P20bRecommendation, ThresholdsOfRiskTotalAndPositiveProfiles) {
    struct Case {
        std::string_view layout;
        std::int32_t positive;
        std::uint64_t total;
        std::string_view expected;
    };
    // Each limit is tested from both sides. A low-risk layout is a conservative candidate from 3
    // gaining profiles and 4096 bytes: 4095 bytes or 2 profiles is not enough. A total of 8192
    // gives the aggressive recommendation even with 2 profiles, while 8191 does not for the
    // high-risk layout. The last case has profiles and bytes to spare for the conservative answer,
    // but its risks are not low.
    const Case cases[] = {
        {"p9_v5_prefix_dict_sim", 3, 5000, RECOMMEND_CONSERVATIVE},
        {"p9_v5_prefix_dict_sim", 2, 5000, RECOMMEND_NO_GO},
        {"p9_v5_prefix_dict_sim", 3, 4095, RECOMMEND_NO_GO},
        {"p9_v5_prefix_dict_sim", 3, 4096, RECOMMEND_CONSERVATIVE},
        {"p9_v5_prefix_dict_sim", 2, 8192, RECOMMEND_FUTURE_AGGRESSIVE},
        {"p9_v5_aggressive_sim", 8, 9000, RECOMMEND_FUTURE_AGGRESSIVE},
        {"p9_v5_aggressive_sim", 8, 8191, RECOMMEND_NO_GO},
        {"p9_v5_prefix_dict_plus_offset_delta_sim", 8, 5000, RECOMMEND_NO_GO},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(layout_recommendation(aggregate_of(c.layout, c.positive, c.total)), c.expected)
            << c.layout << " " << c.positive << " " << c.total;
    }
    // Exactly the four layouts whose four tested risks are low.
    std::vector<std::string> low;
    for (const LayoutScenario& s : simulate_metadata_layouts({}, {})) {
        if (is_low_risk_layout(s)) low.push_back(s.layout_name);
    }
    // The names stand in the order the simulator returns them, not sorted as in the risk matrix.
    // The current layout is listed too, because low risk says nothing about savings.
    EXPECT_EQ(low, (std::vector<std::string>{"current_p9_v3", "p9_v4_file_row_compaction", "p9_v5_prefix_dict_sim",
                                             "p7b_v3_bundle_offset_table_sim"}));
}

// The eight scenarios of one profile with the given savings against p9-v4 by layout name.
std::vector<LayoutScenario> profile_scenarios(const std::map<std::string_view, std::uint64_t>& savings) {
    // Empty inputs give all eight layouts with their risks; those not named in the map keep the
    // saving the simulator computed, which the reports test expects to be 0.
    std::vector<LayoutScenario> scenarios = simulate_metadata_layouts({}, {});
    for (LayoutScenario& s : scenarios) {
        // The lookup goes from scenario to map, so a misspelt layout name in the map is skipped
        // without any message and its saving has no effect.
        const auto found = savings.find(s.layout_name);
        if (found != savings.end()) s.estimated_savings_vs_p9_v4 = found->second;
    }
    return scenarios;
}

TEST(P20bReports, RiskRowsInNameOrderAndTheBestLowRiskLayout) {
    ScratchDir scratch;
    const fs::path out = scratch / "out";
    fs::create_directories(out);
    // Two low-risk layouts tie at 5000 (positive in two profiles only): the first by name is best,
    // and the summary says "yes" although neither is a conservative candidate.
    const std::map<std::string_view, std::uint64_t> first = {{"p7b_v3_bundle_offset_table_sim", 2500},
                                                             {"p9_v4_file_row_compaction", 2500},
                                                             {"p9_v5_aggressive_sim", 9000}};
    // The third profile gains nothing, so each layout named above gains in two of three profiles,
    // one short of what a conservative candidate needs.
    const std::vector<std::string> lines = run_capturing(
        [&] { write_p20b_reports(out, {"a", "b", "c"}, {profile_scenarios(first), profile_scenarios(first),
                                                         profile_scenarios({})}); });
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "p20b_metadata_layout_simulator_ok=true");

    const auto simulator = matrix_rows(out / P20B_SIMULATOR_MATRIX_NAME);
    // Three profiles of eight layouts give 24 rows, grouped by profile, so index 8 is the first
    // layout of the second profile.
    ASSERT_EQ(simulator.size(), 24u);
    EXPECT_EQ(simulator[8].at("profile_name"), "b");
    EXPECT_EQ(simulator[8].at("layout_name"), "current_p9_v3");
    EXPECT_EQ(simulator[8].at("notes"), "p20b_simulator_only");

    const std::vector<std::string> risk = matrix_lines(out / P20B_RISK_MATRIX_NAME);
    // Totals are sums over the profiles: 2500 + 2500 + 0 = 5000 and 9000 + 9000 + 0 = 18000. The
    // first passes 4096 bytes but has only two gaining profiles, so it stays no-go; the second is
    // over 8192 and becomes the aggressive option despite its high risk.
    EXPECT_EQ(risk, (std::vector<std::string>{
                        "layout_name,profiles_positive_vs_p9_v4,total_savings_vs_p9_v4,implementation_risk,"
                        "reader_complexity,extract_file_risk,path_safety_risk,backward_compatibility_risk,"
                        "recommendation",
                        "current_p9_v3,0,0,low,low,low,low,low,no_go_low_roi",
                        "guarded_store_minimal_metadata_sim,0,0,medium,medium,low,low,low,no_go_low_roi",
                        "p7b_v3_bundle_offset_table_sim,2,5000,low,low,low,low,low,no_go_low_roi",
                        "p9_v4_file_row_compaction,2,5000,low,low,low,low,low,no_go_low_roi",
                        "p9_v5_aggressive_sim,2,18000,high,high,medium,low,medium,future_aggressive_only",
                        "p9_v5_prefix_dict_plus_file_row_templates_sim,0,0,medium,medium,low,low,low,no_go_low_roi",
                        "p9_v5_prefix_dict_plus_offset_delta_sim,0,0,medium,medium,low,low,low,no_go_low_roi",
                        "p9_v5_prefix_dict_sim,0,0,low,low,low,low,low,no_go_low_roi"}));
    const std::string summary = read_text(out / P20B_SUMMARY_NAME);
    // The aggressive layout has the larger total but is not low-risk, so it does not compete for
    // this line.
    EXPECT_TRUE(contains(summary, "- best low-risk simulated layout: `p7b_v3_bundle_offset_table_sim`\n"));
    EXPECT_TRUE(contains(summary, "- aggregate savings vs p9-v4 for best low-risk layout: `5000` bytes\n"));
    EXPECT_TRUE(contains(summary, "- conservative physical writer candidate: `yes`\n\n"));
    EXPECT_TRUE(contains(summary, "Status: `passed`\n\n"));

    // Nothing low-risk above 0: none, 0 and no-go.
    run_capturing([&] { write_p20b_reports(out, {"a"}, {profile_scenarios({{"p9_v5_aggressive_sim", 100}})}); });
    // The second report goes to the same folder, so the text read here must have replaced the
    // first summary.
    const std::string none = read_text(out / P20B_SUMMARY_NAME);
    EXPECT_TRUE(contains(none, "- best low-risk simulated layout: `none`\n"));
    EXPECT_TRUE(contains(none, "- aggregate savings vs p9-v4 for best low-risk layout: `0` bytes\n"));
    EXPECT_TRUE(contains(none, "- conservative physical writer candidate: `no-go`\n"));
    // One header and eight layouts make 9 lines; a matrix that was appended to would be longer.
    EXPECT_EQ(matrix_lines(out / P20B_RISK_MATRIX_NAME).size(), 9u);
}

// The choice has two stages, and the cases separate them. Low risk and three gaining profiles make
// a layout a candidate, and the largest total among candidates is reported. Only then does the
// total decide whether the study passes.
TEST(P20cDecision, ConservativeCandidateNeedsLowRiskThreePositivesAndSavings) {
    struct Case {
        std::string_view label;
        LayoutAggregates aggregates;
        bool passed;
        std::string layout;
        std::uint64_t savings;
    };
    // At 4095 bytes the layout and its savings are still reported although the decision is
    // negative, and 4096 turns it positive. In the fourth case 4096 bytes from 3 profiles beat
    // 1000 bytes from 8, so candidates are ranked by bytes and not by profile count. In the last
    // case both reach 6000 and the name that sorts first is kept.
    const std::vector<Case> cases = {
        {"nothing qualifies", {{"p9_v5_aggressive_sim", aggregate_of("p9_v5_aggressive_sim", 8, 99999)}}, false,
         "none", 0},
        {"two positives are not enough",
         {{"p9_v5_prefix_dict_sim", aggregate_of("p9_v5_prefix_dict_sim", 2, 99999)}},
         false,
         "none",
         0},
        {"qualifies at 4095 but does not pass",
         {{"p9_v5_prefix_dict_sim", aggregate_of("p9_v5_prefix_dict_sim", 3, 4095)}},
         false,
         "p9_v5_prefix_dict_sim",
         4095},
        {"passes above 4095",
         {{"p9_v5_prefix_dict_sim", aggregate_of("p9_v5_prefix_dict_sim", 3, 4096)},
          {"p9_v4_file_row_compaction", aggregate_of("p9_v4_file_row_compaction", 8, 1000)}},
         true,
         "p9_v5_prefix_dict_sim",
         4096},
        {"ties keep the first name",
         {{"p7b_v3_bundle_offset_table_sim", aggregate_of("p7b_v3_bundle_offset_table_sim", 3, 6000)},
          {"p9_v5_prefix_dict_sim", aggregate_of("p9_v5_prefix_dict_sim", 3, 6000)}},
         true,
         "p7b_v3_bundle_offset_table_sim",
         6000},
    };
    for (const Case& c : cases) {
        const P20cDecision decision = choose_p20c_candidate(c.aggregates);
        EXPECT_EQ(decision.passed, c.passed) << c.label;
        EXPECT_EQ(decision.layout, c.layout) << c.label;
        EXPECT_EQ(decision.savings, c.savings) << c.label;
    }
}


// Leaves the two files of an earlier study, a summary with the passed status and a matrix of one
// header line, so that a study depending on them can start without running it.
void prepare_passed(const fs::path& out, std::string_view summary, std::string_view output) {
    write_file_from_string(out / summary, "# Native VURN\n\nStatus: `passed`\n");
    write_file_from_string(out / output, "header\n");
}

// The P20 chain from prepared P17C and P19R outputs on the real corpora: each study prints its
// lines and passes on to the next. P20C fails without the golden archive (golden and future rows
// false, summary failed, exit 5) and passes once it is there; the p9-v5 archives it writes
// and the p9-v4 archives of P20A are read by every reading command, and the future-version
// archive is refused by each with exit 4.
TEST(P20Chain, AttributionSimulatorWriterAndBetaSmokeOnTheRealCorpora) {
    ScratchDir scratch;
    const fs::path out = scratch / "out";
    fs::create_directories(out);
    prepare_passed(out, "native_vurn_p17c_summary.md", "native_vurn_p17c_beta_experimental_matrix.csv");
    prepare_passed(out, "native_vurn_p19r_summary.md", "native_vurn_p19r_index_inspect_matrix.csv");

    const ProgramRun a = run_native(scratch, {"--run-p20a-deep-metadata-attribution", "--output", out.string()});
    // The later commands read what this one leaves in the folder, so there is no point in going on
    // after a failure.
    ASSERT_EQ(a.exit_code, 0) << a.err;
    EXPECT_EQ(lines_of(a.out).front(), "p20a_deep_metadata_attribution_ok=true");
    for (std::string_view matrix :
         {P20A_DEEP_METADATA_MATRIX_NAME, P20A_PATH_PREFIX_MATRIX_NAME, P20A_OFFSET_LAYOUT_MATRIX_NAME}) {
        const auto rows = matrix_rows(out / matrix);
        ASSERT_EQ(rows.size(), 8u) << matrix;
        EXPECT_EQ(rows.front().at("profile_name"), "p7b_many_small_1000");
        EXPECT_EQ(rows.back().at("profile_name"), "mixed_media_docs_config");
    }
    EXPECT_TRUE(fs::is_regular_file(out / P20A_ARCHIVES_DIR / "logs_text_heavy" / "p9_v4_experimental.vurn"));

    const ProgramRun b = run_native(scratch, {"--run-p20b-metadata-layout-simulator", "--output", out.string()});
    ASSERT_EQ(b.exit_code, 0) << b.err;
    // Eight profiles times eight layouts give 64 simulator rows, while the risk matrix has one row
    // for each layout.
    EXPECT_EQ(matrix_rows(out / P20B_SIMULATOR_MATRIX_NAME).size(), 64u);
    EXPECT_EQ(matrix_rows(out / P20B_RISK_MATRIX_NAME).size(), 8u);

    const std::vector<std::string> c_args = {"--run-p20c-physical-writer-candidate", "--output", out.string()};
    // The first run has to come before the golden archive is packed below, since the failure is
    // caused by its absence. The same arguments are used again afterwards, so the archive is what
    // changes the result.
    const ProgramRun without_golden = run_native(scratch, c_args);
    EXPECT_EQ(without_golden.exit_code, 5);
    EXPECT_EQ(without_golden.err, "error=" + std::string(MSG_P20C_FAILED) + "\n");
    EXPECT_TRUE(contains(read_text(out / P20C_SUMMARY_NAME), "Status: `failed`"));
    const auto failed_compat = matrix_rows(out / P20C_FORMAT_COMPAT_MATRIX_NAME);
    ASSERT_EQ(failed_compat.size(), 3u);
    EXPECT_EQ(failed_compat[0].at("passed"), "false");
    EXPECT_EQ(failed_compat[2].at("case_id"), "future_manifest_v99");
    EXPECT_EQ(failed_compat[2].at("passed"), "false");

    // The archive must have exactly this name and folder, because the study is given only the
    // output folder and looks for it there.
    const fs::path golden = out / P14_GOLDEN_ARCHIVES_DIR / GOLDEN_P9_AUTO_MIXED_V3_NAME;
    const ProgramRun packed = run_native(scratch, {"--pack-folder", FIXTURE_PATH.string(), "--archive",
                                                   golden.string(), "--profile", "auto-mixed"});
    ASSERT_EQ(packed.exit_code, 0) << packed.err;
    const ProgramRun c = run_native(scratch, c_args);
    ASSERT_EQ(c.exit_code, 0) << c.err;
    const std::vector<std::string> c_lines = lines_of(c.out);
    ASSERT_EQ(c_lines.size(), 6u);
    EXPECT_EQ(c_lines[0], "p20c_physical_writer_candidate_ok=true");
    // Whether the writer is kept depends on the savings measured on the corpora, so the test takes
    // the answer from the output and checks that everything after it agrees.
    const bool implemented = c_lines[1] == "implemented=true";
    const auto writer_rows = matrix_rows(out / P20C_PHYSICAL_WRITER_MATRIX_NAME);
    ASSERT_EQ(writer_rows.size(), 8u);
    ASSERT_EQ(matrix_rows(out / P20C_PREDICTION_GAP_MATRIX_NAME).size(), 8u);
    for (const auto& row : writer_rows) {
        SCOPED_TRACE(row.at("profile_name"));
        // The decision is made once for the whole study, so each profile's row carries the same
        // word, even if the profiles gain differently.
        EXPECT_EQ(row.at("decision"), implemented ? "keep_experimental" : "no_go");
        EXPECT_EQ(row.at("decoded_ok"), "true");
        EXPECT_EQ(row.at("schedule_hash_unique_count"), "1");
        EXPECT_EQ(row.at("negative_guard_ok"), "true");
    }
    const auto compat = matrix_rows(out / P20C_FORMAT_COMPAT_MATRIX_NAME);
    // Without an implemented writer there is one compatibility row fewer.
    ASSERT_EQ(compat.size(), implemented ? 3u : 2u);
    for (const auto& row : compat) EXPECT_EQ(row.at("passed"), "true") << row.at("case_id");
    // The last row is the future-version archive. It counts as passed although the safe verify is
    // false, because being refused is the expected result for it.
    EXPECT_EQ(compat.back().at("verify_safe_ok"), "false");

    const fs::path future = out / P20C_ARCHIVES_DIR / FUTURE_MANIFEST_ARCHIVE_NAME;
    const fs::path v5 = out / P20C_ARCHIVES_DIR / "docs_config_like" / P20C_V5_ARCHIVE_NAME;
    const fs::path v4 = out / P20A_ARCHIVES_DIR / "docs_config_like" / "p9_v4_experimental.vurn";
    // Each reading command, the archive as its second argument.
    const std::vector<std::vector<std::string>> readers = {{"--list"},
                                                           {"--verify"},
                                                           {"--verify", "--verify=safe"},
                                                           {"--inspect"},
                                                           {"--inspect", "--families"}};
    for (const std::vector<std::string>& reader : readers) {
        std::vector<std::string> args = reader;
        // The archive goes right after the command and before any option: --verify with
        // --verify=safe becomes --verify, the archive, --verify=safe. That fixed place lets
        // args[1] be replaced below to read another archive with the same options.
        args.insert(args.begin() + 1, future.string());
        SCOPED_TRACE(args.back());
        const ProgramRun refused = run_native(scratch, args);
        EXPECT_EQ(refused.exit_code, 4);
        EXPECT_EQ(refused.err, "error=unsupported P7B bundle manifest version\n");
        // The experimental p9-v4 and p9-v5 manifests read like any other.
        for (const fs::path& experimental : {v4, v5}) {
            // The p9-v5 archive is expected only when the writer was kept; the p9-v4 archive comes
            // from P20A and is read in either case.
            if (experimental == v5 && !implemented) continue;
            args[1] = experimental.string();
            const ProgramRun read = run_native(scratch, args);
            EXPECT_EQ(read.exit_code, 0) << experimental << read.err;
        }
    }
    const ProgramRun extract = run_native(scratch, {"--extract", future.string(), "--output", (scratch / "x").string()});
    EXPECT_EQ(extract.exit_code, 4);
    // The refusal must come before the output folder is created, so a failed extraction leaves
    // nothing behind.
    EXPECT_FALSE(fs::exists(scratch / "x"));

    // The beta smoke is tried only when P20C kept its writer; otherwise the test ends here as
    // passed.
    if (!implemented) return;
    const ProgramRun d = run_native(scratch, {"--run-p20d-experimental-beta", "--output", out.string()});
    ASSERT_EQ(d.exit_code, 0) << d.err;
    const auto beta = matrix_rows(out / P20D_MATRIX_NAME);
    ASSERT_EQ(beta.size(), 7u);
    // The negative corpus is last again, and its guard count of 180 is read from that row.
    EXPECT_EQ(beta.back().at("profile_name"), "negative_mixed_precompressed_random");
    EXPECT_EQ(beta.back().at("negative_guard_count"), "180");
    for (const auto& row : beta) {
        EXPECT_EQ(row.at("decoded_ok"), "true") << row.at("profile_name");
        EXPECT_EQ(row.at("why_examples_ok"), "true");
        // Signed parsing is needed because the difference is negative whenever the experimental
        // archive is smaller: 880 against 900 gives -20.
        EXPECT_EQ(std::stoll(row.at("delta_bytes")),
                  std::stoll(row.at("experimental_archive_bytes")) - std::stoll(row.at("default_archive_bytes")));
    }
    EXPECT_TRUE(contains(read_text(out / P20D_SUMMARY_NAME), "- negative/random guarded: `true`\n"));
}

}  // namespace
}  // namespace vurn
