// The P20 attribution, simulator and writer-decision studies on prepared profiles and scenarios:
// the aggregate potential, the eight-layout aggregation with its recommendations, and the P20C
// choice of a conservative candidate, with the exact rows and summaries they give.
#include <gtest/gtest.h>

#include "bundle_study_test_support.hpp"
#include "studies/p20a_deep_metadata.hpp"
#include "studies/p20b_layout_simulator.hpp"
#include "studies/p20c_physical_writer.hpp"

namespace vurn {
namespace {

namespace fs = std::filesystem;
using namespace testing;

MetadataStudyProfile profile_with(std::string id, DeepMetadataStats deep) {
    MetadataStudyProfile profile;
    profile.id = std::move(id);
    profile.deep = std::move(deep);
    return profile;
}

TEST(P20aAggregatePotential, SumsHalvedPerProfileValuesAndBreaksTiesByName) {
    DeepMetadataStats reasons;
    reasons.selection_reason_bytes = 3;  // halved per profile: 1 + 1, not 3
    EXPECT_EQ(largest_aggregate_potential({profile_with("a", reasons), profile_with("b", reasons)}).bytes, 2u);
    EXPECT_EQ(largest_aggregate_potential({profile_with("a", reasons)}).name, "selection_reason");

    DeepMetadataStats tie;
    tie.estimated_offset_table_savings = 7;
    tie.estimated_prefix_dict_savings = 7;
    const AggregatePotential tied = largest_aggregate_potential({profile_with("a", tie)});
    EXPECT_EQ(tied.name, "offset_layout");
    EXPECT_EQ(tied.bytes, 7u);

    DeepMetadataStats headers;
    headers.bundle_header_bytes = 30;  // a quarter per profile: 7 + 7
    DeepMetadataStats prefix;
    prefix.estimated_prefix_dict_savings = 13;
    const AggregatePotential summed =
        largest_aggregate_potential({profile_with("a", headers), profile_with("b", headers), profile_with("c", prefix)});
    EXPECT_EQ(summed.name, "bundle_header");
    EXPECT_EQ(summed.bytes, 14u);

    const AggregatePotential none = largest_aggregate_potential({profile_with("a", {})});
    EXPECT_EQ(none.name, "none");
    EXPECT_EQ(none.bytes, 0u);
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
    deep.largest_potential_component = "selection_reason";
    deep.largest_potential_component_bytes = 10;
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
    for (LayoutScenario s : simulate_metadata_layouts({}, {})) {
        if (s.layout_name == name) {
            s.estimated_savings_vs_p9_v4 = savings_vs_p9_v4;
            return s;
        }
    }
    ADD_FAILURE() << "no layout " << name;
    return {};
}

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
    EXPECT_EQ(low, (std::vector<std::string>{"current_p9_v3", "p9_v4_file_row_compaction", "p9_v5_prefix_dict_sim",
                                             "p7b_v3_bundle_offset_table_sim"}));
}

// The eight scenarios of one profile with the given savings against p9-v4 by layout name.
std::vector<LayoutScenario> profile_scenarios(const std::map<std::string_view, std::uint64_t>& savings) {
    std::vector<LayoutScenario> scenarios = simulate_metadata_layouts({}, {});
    for (LayoutScenario& s : scenarios) {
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
    const std::vector<std::string> lines = run_capturing(
        [&] { write_p20b_reports(out, {"a", "b", "c"}, {profile_scenarios(first), profile_scenarios(first),
                                                         profile_scenarios({})}); });
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "p20b_metadata_layout_simulator_ok=true");

    const auto simulator = matrix_rows(out / P20B_SIMULATOR_MATRIX_NAME);
    ASSERT_EQ(simulator.size(), 24u);
    EXPECT_EQ(simulator[8].at("profile_name"), "b");
    EXPECT_EQ(simulator[8].at("layout_name"), "current_p9_v3");
    EXPECT_EQ(simulator[8].at("notes"), "p20b_simulator_only");

    const std::vector<std::string> risk = matrix_lines(out / P20B_RISK_MATRIX_NAME);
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
    EXPECT_TRUE(contains(summary, "- best low-risk simulated layout: `p7b_v3_bundle_offset_table_sim`\n"));
    EXPECT_TRUE(contains(summary, "- aggregate savings vs p9-v4 for best low-risk layout: `5000` bytes\n"));
    EXPECT_TRUE(contains(summary, "- conservative physical writer candidate: `yes`\n\n"));
    EXPECT_TRUE(contains(summary, "Status: `passed`\n\n"));

    // Nothing low-risk above 0: none, 0 and no-go.
    run_capturing([&] { write_p20b_reports(out, {"a"}, {profile_scenarios({{"p9_v5_aggressive_sim", 100}})}); });
    const std::string none = read_text(out / P20B_SUMMARY_NAME);
    EXPECT_TRUE(contains(none, "- best low-risk simulated layout: `none`\n"));
    EXPECT_TRUE(contains(none, "- aggregate savings vs p9-v4 for best low-risk layout: `0` bytes\n"));
    EXPECT_TRUE(contains(none, "- conservative physical writer candidate: `no-go`\n"));
    EXPECT_EQ(matrix_lines(out / P20B_RISK_MATRIX_NAME).size(), 9u);
}

TEST(P20cDecision, ConservativeCandidateNeedsLowRiskThreePositivesAndSavings) {
    struct Case {
        std::string_view label;
        LayoutAggregates aggregates;
        bool passed;
        std::string layout;
        std::uint64_t savings;
    };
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

}  // namespace
}  // namespace vurn
