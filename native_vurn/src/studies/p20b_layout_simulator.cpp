// The metadata-layout simulator study: 64 scenario rows, eight aggregated layouts with their
// recommendations, and the best low-risk layout in the summary.
#include "studies/p20b_layout_simulator.hpp"
#include "platform/file_io.hpp"

#include <iostream>

#include "platform/error.hpp"
#include "harness/cache_identity.hpp"
#include "harness/report_files.hpp"
#include "harness/report_helpers.hpp"
#include "harness/study_files.hpp"
#include "platform/report_text.hpp"
#include "studies/p20a_deep_metadata.hpp"

namespace vurn {
namespace fs = std::filesystem;
namespace {

// Seventeen columns, filled by position in simulator_row. The two savings columns compare the same
// estimate with different baselines, p9-v3 and p9-v4, and the aggregation below uses the p9-v4
// one.
constexpr std::string_view SIMULATOR_HEADER =
    "profile_name,layout_name,estimated_archive_bytes,estimated_manifest_bytes,estimated_path_table_bytes,"
    "estimated_file_table_bytes,estimated_offset_table_bytes,estimated_family_table_bytes,"
    "estimated_bundle_header_bytes,estimated_savings_vs_p9_v3,estimated_savings_vs_p9_v4,implementation_risk,"
    "reader_complexity,extract_file_risk,path_safety_risk,backward_compatibility_risk,notes";
constexpr std::string_view RISK_HEADER =
    "layout_name,profiles_positive_vs_p9_v4,total_savings_vs_p9_v4,implementation_risk,reader_complexity,"
    "extract_file_risk,path_safety_risk,backward_compatibility_risk,recommendation";

// The scenario does not know which profile it was simulated for, so the id is passed in separately
// and the caller has to pair the two correctly.
std::string simulator_row(const std::string& profile_id, const LayoutScenario& s) {
    return csv_row({profile_id, s.layout_name, decimal_text(s.estimated_archive_bytes),
                    decimal_text(s.estimated_manifest_bytes), decimal_text(s.estimated_path_table_bytes),
                    decimal_text(s.estimated_file_table_bytes), decimal_text(s.estimated_offset_table_bytes),
                    decimal_text(s.estimated_family_table_bytes), decimal_text(s.estimated_bundle_header_bytes),
                    decimal_text(s.estimated_savings_vs_p9_v3), decimal_text(s.estimated_savings_vs_p9_v4),
                    s.implementation_risk, s.reader_complexity, s.extract_file_risk, s.path_safety_risk,
                    s.backward_compatibility_risk, "p20b_simulator_only"});
}

// Savings and the positive count come from the aggregate, while the risk labels come from the last
// scenario. That scenario's byte sizes belong to a single profile and are left out here, since
// they would look like totals.
std::string risk_row(const std::string& name, const LayoutAggregate& a) {
    const LayoutScenario& s = a.last_scenario;
    return csv_row({name, std::to_string(a.profiles_positive_vs_p9_v4), decimal_text(a.total_savings_vs_p9_v4),
                    s.implementation_risk, s.reader_complexity, s.extract_file_risk, s.path_safety_risk,
                    s.backward_compatibility_risk, layout_recommendation(a)});
}

std::string p20b_summary_text(const std::string& best_name, std::uint64_t best_total, const fs::path& simulator,
                              const fs::path& risk) {
    std::string text = "# Native VURN P20B Metadata Layout Simulator\n\n";
    text += std::string(STATUS_PASSED) + "\n\n";
    text +=
        "P20B simulates candidate metadata layouts only. It writes no new archives and changes no default "
        "behavior.\n\n";
    text += "## Recommendation\n\n";
    text += "- best low-risk simulated layout: `" + best_name + "`\n";
    text += "- aggregate savings vs p9-v4 for best low-risk layout: `" + decimal_text(best_total) + "` bytes\n";
    // Tests the total alone, with a strict comparison against 4095: a best total of 4096 gives
    // "yes" and 4095 gives "no-go". The number of profiles that gain is not considered at this
    // point.
    text += "- conservative physical writer candidate: `" +
            std::string(best_total > CONSERVATIVE_MIN_SAVINGS ? "yes" : "no-go") + "`\n\n";
    text +=
        "If no low-risk candidate clears the threshold, P20C should record no-go rather than add a new writer. "
        "Aggressive p9-v5 combinations remain future experiments only.\n\n";
    text += "Raw outputs:\n\n";
    text += "- `" + simulator.generic_string() + "`\n";
    text += "- `" + risk.generic_string() + "`\n";
    return text;
}

}  // namespace

// Meant to be called once per profile on the same map. If a layout saves 300, 0 and 500 bytes in
// three profiles, its aggregate ends with 2 positive profiles and a total of 800. Adding a profile
// twice would count its savings twice.
void add_layout_scenarios(LayoutAggregates& aggregates, const std::vector<LayoutScenario>& scenarios) {
    for (const LayoutScenario& scenario : scenarios) {
        // The first scenario of a layout creates its aggregate with zero counts, so the map needs
        // no preparation and its keys are exactly the layout names seen.
        LayoutAggregate& aggregate = aggregates[scenario.layout_name];
        if (scenario.estimated_savings_vs_p9_v4 > 0) ++aggregate.profiles_positive_vs_p9_v4;
        aggregate.total_savings_vs_p9_v4 += scenario.estimated_savings_vs_p9_v4;
        // Overwritten by each profile in turn. Readers may use its layout name and risk labels,
        // which do not vary by profile, but not its sizes or savings.
        aggregate.last_scenario = scenario;
    }
}

// Three decisions share this test: the recommendation per layout, the best layout named in the
// P20B summary, and the candidate P20C picks. Loosening it changes all of them.
bool is_low_risk_layout(const LayoutScenario& s) {
    return s.implementation_risk == LAYOUT_RISK_LOW && s.reader_complexity == LAYOUT_RISK_LOW &&
           s.extract_file_risk == LAYOUT_RISK_LOW && s.path_safety_risk == LAYOUT_RISK_LOW;
}

// The tests run from the strictest down, and a low-risk layout that misses the first can still
// meet the second. Low risk with 4096 bytes over 3 profiles is a conservative candidate. Low risk
// with 9000 bytes over 2 profiles fails the profile count and becomes a future experiment, and
// 5000 bytes over 2 profiles is a no-go.
std::string_view layout_recommendation(const LayoutAggregate& a) {
    if (is_low_risk_layout(a.last_scenario) && a.total_savings_vs_p9_v4 > CONSERVATIVE_MIN_SAVINGS &&
        a.profiles_positive_vs_p9_v4 > CONSERVATIVE_MIN_POSITIVE_PROFILES) {
        return RECOMMEND_CONSERVATIVE;
    }
    if (a.total_savings_vs_p9_v4 > AGGRESSIVE_MIN_SAVINGS) return RECOMMEND_FUTURE_AGGRESSIVE;
    return RECOMMEND_NO_GO;
}

// scenarios[p] must belong to profile_ids[p]. The loop runs over the ids and indexes the scenarios
// unchecked, so the scenario list must be at least as long.
void write_p20b_reports(const fs::path& output, const std::vector<std::string>& profile_ids,
                        const std::vector<std::vector<LayoutScenario>>& scenarios) {
    const fs::path simulator_path = output / P20B_SIMULATOR_MATRIX_NAME;
    const fs::path risk_path = output / P20B_RISK_MATRIX_NAME;
    const fs::path summary_path = output / P20B_SUMMARY_NAME;
    std::string best_name = "none";
    std::uint64_t best_total = 0;
    {
        StudyCsv simulator(simulator_path, SIMULATOR_HEADER);
        StudyCsv risk(risk_path, RISK_HEADER);
        LayoutAggregates aggregates;
        for (std::size_t p = 0; p < profile_ids.size(); ++p) {
            for (const LayoutScenario& scenario : scenarios[p]) simulator.add_row(simulator_row(profile_ids[p], scenario));
            add_layout_scenarios(aggregates, scenarios[p]);
        }
        // The aggregates are complete only after the profile loop, so the risk rows and the best
        // layout need this second pass. It follows the byte order of the layout names, which fixes
        // the order of the risk rows.
        for (const auto& [name, aggregate] : aggregates) {
            // The positive-profile count plays no part in naming the best low-risk layout.
            if (is_low_risk_layout(aggregate.last_scenario) && aggregate.total_savings_vs_p9_v4 > best_total) {
                // The strict comparison keeps the first name on a tie, and a total of 0 never
                // replaces the initial "none".
                best_name = name;
                best_total = aggregate.total_savings_vs_p9_v4;
            }
            risk.add_row(risk_row(name, aggregate));
        }
    }
    write_report_text(summary_path, p20b_summary_text(best_name, best_total, simulator_path, risk_path));
    std::cout << "p20b_metadata_layout_simulator_ok=true\n"
              << "matrix=" << report_path_text(simulator_path) << "\n"
              << "risk_matrix=" << report_path_text(risk_path) << "\n"
              << "summary=" << report_path_text(summary_path) << "\n";
}

void run_p20b_metadata_layout_simulator(const fs::path& output) {
    make_output_folder(output);
    // The P20A files serve as a gate and are not parsed for figures here: the statistics the
    // simulator needs are taken from a fresh measurement below.
    if (!has_passed_outputs(output / P20A_SUMMARY_NAME,
                            {output / P20A_DEEP_METADATA_MATRIX_NAME, output / P20A_PATH_PREFIX_MATRIX_NAME,
                             output / P20A_OFFSET_LAYOUT_MATRIX_NAME})) {
        fail(std::string(MSG_P20B_REQUIRES));
    }
    const fs::path archives = output / P20B_ARCHIVES_DIR;
    make_output_folder(archives);
    const std::vector<MetadataStudyProfile> profiles = measure_p20_profiles(output, archives);
    std::vector<std::string> ids;
    std::vector<std::vector<LayoutScenario>> scenarios;
    // Filling both lists in one loop keeps them parallel, as write_p20b_reports requires.
    for (const MetadataStudyProfile& profile : profiles) {
        ids.push_back(profile.id);
        scenarios.push_back(simulate_metadata_layouts(profile.deep, layout_base_sizes(profile)));
    }
    write_p20b_reports(output, ids, scenarios);
}

}  // namespace vurn
