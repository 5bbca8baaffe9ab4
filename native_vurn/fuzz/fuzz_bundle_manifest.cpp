// Fuzz target of the small-file-bundle manifest reader ("VURNP7B1"), versions 1 to 5: the seeds
// hold one manifest of each version, and the version varint is as open to mutation as the rest.
#include <cstdint>

#include "format/bundle_manifest.hpp"
#include "format/json.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vurn::fuzz::accepts([&] {
        const vurn::Json document = vurn::read_p7b_manifest(vurn::fuzz::input_view(data, size));
        const std::uint64_t version = vurn::json_as_u64(vurn::json_at(document, "version"));
        vurn::fuzz::require(version >= 1 && version <= 5, "bundle manifest read with a version outside 1 to 5");
    });
    return 0;
}
