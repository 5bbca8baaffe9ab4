// The why report of --inspect --why: how one file of an archive was stored (family, method, the
// packer's reason, the archive's threshold) and where its bytes lie. Reads the manifest only.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>

namespace vurn {

// The path is compared byte for byte with the archive's canonical paths; none equal fails with
// "path not found in archive: " + path before anything is printed.
void run_inspect_why(const std::filesystem::path& archive, const std::string& path, std::ostream& out);

}  // namespace vurn
