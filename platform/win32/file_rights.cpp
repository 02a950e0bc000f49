// Access rights of secret files on Windows.
#include "platform/file_rights.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

namespace vostrel::platform {
namespace {

// Owner Administrators; a protected access list (nothing inherited from the folder) that gives
// full access to LocalSystem and to the Administrators group and to nobody else. The owner is
// set too: an owner keeps the right to rewrite the list, so a file copied in by an ordinary
// user would otherwise stay open to that user.
constexpr const char* kSystemAndAdministratorsOnly = "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";

class Win32FileRights final : public FileRights {
public:
    FileRightsResult limitToSystemAndAdministrators(const std::string& path,
                                                    std::uint32_t& error) override {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(
                kSystemAndAdministratorsOnly, SDDL_REVISION_1, &descriptor, nullptr)) {
            error = GetLastError();
            return FileRightsResult::Failed;
        }
        PSID owner = nullptr;
        BOOL ownerDefaulted = FALSE;
        PACL accessList = nullptr;
        BOOL listPresent = FALSE;
        BOOL listDefaulted = FALSE;
        DWORD status = ERROR_INVALID_SECURITY_DESCR;
        if (GetSecurityDescriptorOwner(descriptor, &owner, &ownerDefaulted) &&
            GetSecurityDescriptorDacl(descriptor, &listPresent, &accessList, &listDefaulted) &&
            listPresent) {
            // The path is only read; the function's parameter lacks const.
            status = SetNamedSecurityInfoA(
                const_cast<char*>(path.c_str()), SE_FILE_OBJECT,
                OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                    PROTECTED_DACL_SECURITY_INFORMATION,
                owner, nullptr, accessList, nullptr);
        }
        LocalFree(descriptor);
        if (status == ERROR_SUCCESS) {
            return FileRightsResult::Limited;
        }
        error = status;
        if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) {
            return FileRightsResult::Missing;
        }
        return FileRightsResult::Failed;
    }
};

}  // namespace

FileRights& systemFileRights() {
    static Win32FileRights rights;
    return rights;
}

}  // namespace vostrel::platform
