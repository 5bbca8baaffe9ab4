// Writes the golden fixture. Without options it writes the committed fixture byte for byte:
//   make_golden_fixture experiments/06_vurn_archive/fixture
// The options override the tuning knobs, for trying other shapes with measure_golden_fixture.
// With --plan it writes the fixture's checkpointed plan instead, the frozen reference plan:
//   make_golden_fixture --plan experiments/06_vurn_archive/fixture
//                       experiments/06_vurn_archive/raw/support_cut_plan.json
#include <cstdint>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>

#include "corpora/golden_fixture.hpp"
#include "planner/support_cut_plan.hpp"

namespace {

// Strict decimal only: a sign, a space or an empty text throws. The nine-digit limit is what keeps
// the sum below from wrapping, since the largest accepted value, 999999999, fits in 32 bits.
// Leading zeros count towards the nine.
std::uint32_t parse_count(std::string_view text) {
    std::uint32_t value = 0;
    if (text.empty() || text.size() > 9) throw std::invalid_argument("bad number: " + std::string(text));
    for (const char c : text) {
        if (c < '0' || c > '9') throw std::invalid_argument("bad number: " + std::string(text));
        // "305" goes 3, then 30, then 305.
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return value;
}

}  // namespace

// Exit code 2 means the command line was not understood, 1 that an exception ended the work,
// including a malformed number.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: make_golden_fixture <folder> [--vocabulary N] [--sentence-pool N] [--csv-sensors N] [--log-messages N] [--tail I N]\n";
        return 2;
    }
    try {
        if (std::string_view(argv[1]) == "--plan") {
            if (argc != 4) {
                std::cerr << "usage: make_golden_fixture --plan <fixture folder> <plan file>\n";
                return 2;
            }
            vurn::write_support_cut_plan(argv[2], argv[3], "original", 1);
            return 0;
        }
        // Starts from the default shape, so with no options the defaults are what gets written.
        // Options apply in order, and a repeated one overrides the earlier value.
        vurn::GoldenFixtureShape shape;
        for (int i = 2; i < argc; ++i) {
            const std::string_view option = argv[i];
            // The bound check makes an option without its value fall through to the unknown-option
            // branch instead of reading past the arguments.
            if (option == "--vocabulary" && i + 1 < argc) {
                shape.vocabulary_words = parse_count(argv[++i]);
            } else if (option == "--sentence-pool" && i + 1 < argc) {
                shape.sentence_pool = parse_count(argv[++i]);
            } else if (option == "--csv-sensors" && i + 1 < argc) {
                shape.csv_sensors = parse_count(argv[++i]);
            } else if (option == "--log-messages" && i + 1 < argc) {
                shape.log_messages = parse_count(argv[++i]);
            } else if (option == "--tail" && i + 2 < argc) {
                // Index and value are read in separate statements so that the two increments
                // happen in order: "--tail 2 500" sets entry 2 to 500. The index is checked before
                // it is used.
                const std::uint32_t index = parse_count(argv[++i]);
                if (index >= shape.blob_tails.size()) throw std::invalid_argument("tail index out of range");
                shape.blob_tails[index] = parse_count(argv[++i]);
            } else {
                // Nothing has been written yet, because the fixture is written only once every
                // option has parsed.
                std::cerr << "unknown option: " << option << "\n";
                return 2;
            }
        }
        vurn::write_golden_fixture(argv[1], shape);
    } catch (const std::exception& error) {
        std::cerr << "error=" << error.what() << "\n";
        return 1;
    }
    return 0;
}
