// File facts from the file's attributes, a trial open and its access control list.
#include "platform/file_info.h"

// clang-format off
#include <windows.h>
#include <aclapi.h>
// clang-format on

#include <vector>

namespace vostrel::platform {
namespace {

constexpr DWORD kReadRights = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
constexpr DWORD kWriteRights =
    FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL | WRITE_DAC | WRITE_OWNER;

std::string accountName(PSID sid) {
    char name[256];
    char domain[256];
    DWORD nameLength = sizeof name;
    DWORD domainLength = sizeof domain;
    SID_NAME_USE use;
    if (LookupAccountSidA(nullptr, sid, name, &nameLength, domain, &domainLength, &use)) {
        return domain[0] != '\0' ? std::string(domain) + "\\" + name : std::string(name);
    }
    return "an unknown account";
}

// SYSTEM, the Administrators group and the file's owner may hold a secret file; any other
// account that an entry grants access is one of the "others".
bool isTrusted(PSID sid, PSID owner) {
    if (owner != nullptr && EqualSid(sid, owner)) return true;
    return IsWellKnownSid(sid, WinLocalSystemSid) ||
           IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

void readRights(const std::string& path, FileFacts& facts) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
        return;
    }
    facts.rightsKnown = true;
    std::string readers;
    if (dacl == nullptr) {
        // No list at all grants everyone everything.
        facts.readableByOthers = true;
        facts.writableByOthers = true;
        readers = "everyone (no access control list)";
    } else {
        for (DWORD index = 0; index < dacl->AceCount; ++index) {
            void* entry = nullptr;
            if (!GetAce(dacl, index, &entry)) continue;
            const auto* header = static_cast<ACE_HEADER*>(entry);
            // Entries that only pass on to new files inside a folder grant nothing here.
            if (header->AceType != ACCESS_ALLOWED_ACE_TYPE ||
                (header->AceFlags & INHERIT_ONLY_ACE)) {
                continue;
            }
            const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
            PSID sid = const_cast<DWORD*>(&allowed->SidStart);
            if ((allowed->Mask & kReadRights) != 0) {
                if (!readers.empty()) readers += ", ";
                readers += accountName(sid);
            }
            if (isTrusted(sid, owner)) continue;
            if ((allowed->Mask & kReadRights) != 0) facts.readableByOthers = true;
            if ((allowed->Mask & kWriteRights) != 0) facts.writableByOthers = true;
        }
    }
    facts.rights = "owner " + (owner != nullptr ? accountName(owner) : std::string("unknown")) +
                   ", readable by " + (readers.empty() ? std::string("nobody") : readers);
    LocalFree(descriptor);
}

}  // namespace

FileFacts inspectFile(const std::string& path) {
    FileFacts facts;
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return facts;
    facts.exists = true;
    facts.regularFile = (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
    // The open shares everything, so that a file that the agent or an editor holds open still
    // counts as readable; a file that someone holds without sharing reads as unreadable, as it
    // would for the agent.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        facts.readable = true;
        CloseHandle(file);
    }
    readRights(path, facts);
    return facts;
}

std::string scriptStartProblem(const std::string& path) {
    // A batch file is started through the command interpreter; it needs to exist as a file.
    const FileFacts facts = inspectFile(path);
    if (!facts.exists) return "not found";
    if (!facts.regularFile) return "not a regular file";
    if (!facts.readable) return "cannot be read";
    return {};
}

std::string currentUserName() {
    char name[256];
    DWORD length = sizeof name;
    if (GetUserNameA(name, &length)) return name;
    return "this user";
}

// The installer gives the key files these rights; running it again gives them anew.
std::string keyFileRightsAdvice() {
    return "limit the file to SYSTEM and Administrators: run \"tools install\" in the agent's "
           "folder, from a prompt with administrator rights";
}

}  // namespace vostrel::platform
