// What the metadata study suites share: a small auto-mixed archive standing for a packed case or a
// golden archive, and the failure message of a study run with its standard output swallowed.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../test_support.hpp"
#include "corpora/corpus_primitives.hpp"
#include "planner/bundle_options.hpp"
#include "planner/bundle_packer.hpp"

namespace vurn::testing {

// Five small text files of one family and one random blob of another.
inline std::filesystem::path pack_small_auto_mixed(const std::filesystem::path& archive, std::uint32_t seed) {
    std::vector<DatasetEntry> entries;
    for (int i = 0; i < 5; ++i)
        entries.push_back({"docs/note_" + std::to_string(i) + ".md", bytes_of("note text " + std::to_string(i))});
    entries.push_back({"media/blob.jpg", random_bytes(5000, seed)});
    pack_p7b_archive(std::move(entries), archive, make_pack_folder_options("auto-mixed"), false, nullptr,
                     MonotonicClock::now());
    return archive;
}

// The study's failure message (NO_FAILURE when it passed); what it printed is dropped.
inline std::string quiet_failure_of(const std::function<void()>& study) {
    ::testing::internal::CaptureStdout();
    const std::string message = failure_of(study);
    ::testing::internal::GetCapturedStdout();
    return message;
}

}  // namespace vurn::testing
