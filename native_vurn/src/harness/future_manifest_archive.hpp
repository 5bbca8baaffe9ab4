// The golden bundle archive of the release candidate and the copy of it that claims a manifest
// version from the future: the studies that check format compatibility prove that the golden
// archive still reads and that a reader refuses the future version cleanly, in the
// unsupported-format class, rather than misreading it or failing in another way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/bytes.hpp"
#include "harness/golden_archives.hpp"

namespace vurn {

inline constexpr std::string_view FUTURE_MANIFEST_ARCHIVE_NAME = "future_manifest_v99.vurn";

// The bundle manifest with the version varint that follows its 8-byte magic replaced by the
// varint of `version`; every other byte stays. A manifest too short to hold the varint fails
// with the varint reader's message.
Bytes with_bundle_manifest_version(ByteView manifest, std::uint64_t version);

// Reads the golden archive, writes the same archive with a manifest claiming `version` (by
// default FUTURE_MANIFEST_VERSION) to `future_archive` (the container's own digests follow the
// changed manifest), and reads that back. True exactly when the read back fails with a message of the
// unsupported-format exit class; every failure on the way is caught and classified, so a missing
// golden archive (a user-input failure) gives false, as does a read that succeeds.
bool future_manifest_version_refused(const std::filesystem::path& golden_archive,
                                     const std::filesystem::path& future_archive,
                                     std::uint64_t version = FUTURE_MANIFEST_VERSION);

}  // namespace vurn
