// Fuzz target of the compact manifest reader ("VURNCMP1"), which rebuilds the manifest document
// of the checkpointed variant from hostile bytes.
#include <cstdint>

#include "format/compact_manifest.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vurn::fuzz::accepts([&] {
        const vurn::Json document = vurn::read_compact_manifest(vurn::fuzz::input_view(data, size));
        vurn::fuzz::require(document.is_object(), "compact manifest read into a non-object");
    });
    return 0;
}
