// Fuzz target of the archive-path rules and of a restore's targets: a path from a manifest is
// either refused by the rules, or it resolves through the held output folder to a target strictly
// below it, with no component that climbs out of it and no byte at which the file system would cut
// the name short.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "format/archive_paths.hpp"
#include "format/extract_targets.hpp"
#include "fuzz_support.hpp"

namespace {

// An empty folder of this run's own, held as a restore holds its output folder. Nothing is ever
// made in it: the resolution only looks, so every target lies below a missing name. It goes when
// the run ends.
struct HeldOutput {
    std::string folder;
    std::unique_ptr<vurn::ExtractTargets> targets;
    HeldOutput() {
        const char* base = std::getenv("TMPDIR");
        folder = std::string(base && *base ? base : "/tmp") + "/vurn_fuzz_paths_XXXXXX";
        if (::mkdtemp(folder.data()) == nullptr) vurn::fuzz::report_finding("cannot make the output folder");
        targets = std::make_unique<vurn::ExtractTargets>(vurn::hold_output_folder(folder, vurn::MissingFolders::fail));
    }
    ~HeldOutput() { ::rmdir(folder.c_str()); }
};

vurn::ExtractTargets& targets() {
    static HeldOutput held;
    return *held.targets;
}

bool is_component(std::string_view part) { return !part.empty() && part != "." && part != ".."; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vurn;
    const std::string_view path(reinterpret_cast<const char*>(data), size);
    if (!fuzz::accepts([&] { validate_archive_path(path); })) return 0;
    std::string target;
    // Below a folder that holds nothing, every path the rules accept has a target.
    fuzz::require(fuzz::accepts([&] { target = targets().resolve(path); }), "a path the rules accept has no target");
    std::string base = targets().root().generic_string();
    if (base.empty() || base.back() != '/') base.push_back('/');
    fuzz::require(target.size() > base.size() && target.compare(0, base.size(), base) == 0,
                  "target is not below the output folder");
    // The file system would cut the name at a NUL byte and write another file than the one named.
    fuzz::require(target.find('\0') == std::string::npos, "target holds a NUL byte");
    // A line feed or other control byte in a name could forge a report line that prints it.
    for (const char c : target)
        fuzz::require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F, "target holds a control character");
    const std::string_view below = std::string_view(target).substr(base.size());
    for (std::size_t start = 0;;) {
        const std::size_t slash = below.find('/', start);
        fuzz::require(is_component(below.substr(start, slash == std::string_view::npos ? slash : slash - start)),
                      "target climbs out of the output folder");
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return 0;
}
