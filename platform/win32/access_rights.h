// What the rights of an access-control entry let its holder do with a file or folder.
#pragma once

#include <cstdint>

namespace vostrel::platform {

// Whether the mask lets its holder read the file's data.
bool accessMaskReads(std::uint32_t mask);

// Whether the mask lets its holder change the file or the folder's entries: write or append
// (add a file or subfolder), delete it or a child, or change its access list or owner.
bool accessMaskChanges(std::uint32_t mask);

}  // namespace vostrel::platform
