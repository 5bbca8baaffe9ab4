// Fuzz target of the archive-path rules: a path from a manifest is either refused, or its target
// (the path itself below the output folder, which is all a restore that writes nothing builds)
// lies strictly below the output folder, with no component that climbs out of it and no byte at
// which the file system would cut the name short.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "format/archive_paths.hpp"
#include "fuzz_support.hpp"

namespace {

const std::filesystem::path OUTPUT_ROOT = "/nonexistent/vurn_fuzz_root";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vurn;
    const std::string_view path(reinterpret_cast<const char*>(data), size);
    if (!fuzz::accepts([&] { validate_archive_path(path); })) return 0;
    const std::filesystem::path target = OUTPUT_ROOT.generic_string() + "/" + std::string(path);
    const std::string text = target.generic_string();
    const std::string base = OUTPUT_ROOT.generic_string() + "/";
    fuzz::require(text.size() > base.size() && text.compare(0, base.size(), base) == 0,
                  "target is not below the output folder");
    // The file system would cut the name at a NUL byte and write another file than the one named.
    fuzz::require(text.find('\0') == std::string::npos, "target holds a NUL byte");
    // A line feed or other control byte in a name could forge a report line that prints it.
    for (const char c : text)
        fuzz::require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F, "target holds a control character");
    for (const auto& part : target.lexically_relative(OUTPUT_ROOT))
        fuzz::require(part != ".." && part != ".", "target climbs out of the output folder");
    return 0;
}
