// Access rights of the files that hold secrets. Windows only; on other hosts the files ship with
// owner-only modes and the programs warn when they are readable by others.
#pragma once

#include <cstdint>
#include <string>

namespace vostrel::platform {

enum class FileRightsResult {
    Limited,  // the file now grants access to SYSTEM and Administrators only
    Missing,  // the file (or its folder) does not exist
    Failed,   // it exists, but its rights could not be changed
};

class FileRights {
public:
    virtual ~FileRights() = default;
    // Makes Administrators the file's owner and replaces its access list with full access for
    // SYSTEM and Administrators, inheriting nothing from the folder. error holds the system's
    // code unless the result is Limited.
    virtual FileRightsResult limitToSystemAndAdministrators(const std::string& path,
                                                            std::uint32_t& error) = 0;
};

// The host's file rights.
FileRights& systemFileRights();

}  // namespace vostrel::platform
