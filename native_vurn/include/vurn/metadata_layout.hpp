// Records of the metadata-layout studies.
#pragma once

namespace vurn {}  // namespace vurn
