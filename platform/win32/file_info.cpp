// File facts from the file's attributes, a trial open and its access control list.
#include "platform/file_info.h"

// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <lm.h>
#include <sddl.h>
// clang-format on

#include <memory>
#include <vector>

#include "platform/win32/access_rights.h"

namespace vostrel::platform {

bool accessMaskReads(std::uint32_t mask) {
    return (mask & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL)) != 0;
}

bool accessMaskChanges(std::uint32_t mask) {
    // Writing or appending is adding a file or a subfolder on a folder; deleting a child,
    // deleting the object itself (so that another can take its place), and changing its access
    // list or owner all change what the agent would find there. Attributes and extended
    // attributes change no content.
    constexpr DWORD kChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD |
                                    DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
    return (mask & kChangeRights) != 0;
}

namespace {

// The service that owns Windows' own files: NT SERVICE\TrustedInstaller.
constexpr const char* kTrustedInstallerSid =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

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

struct LocalFreeDeleter {
    void operator()(void* memory) const { LocalFree(memory); }
};

// Tells the accounts of an access list apart: the system's own, the administrators, and the
// rest. Membership of the Administrators group is read once per file, when a list names an
// account that is not one of the well-known ones.
class AccountKinds {
public:
    AccountKinds() {
        PSID sid = nullptr;
        if (ConvertStringSidToSidA(kTrustedInstallerSid, &sid)) trustedInstaller_.reset(sid);
    }

    AccountKind of(PSID sid) {
        if (IsWellKnownSid(sid, WinLocalSystemSid)) return AccountKind::System;
        if (IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) return AccountKind::Administrators;
        if (trustedInstaller_ && EqualSid(sid, trustedInstaller_.get())) {
            return AccountKind::TrustedInstaller;
        }
        return isAdministrator(sid) ? AccountKind::Administrator : AccountKind::Other;
    }

private:
    bool isAdministrator(PSID sid) {
        // The account this program runs as: its token says whether it acts as an administrator
        // (an administrator's token without elevation does not).
        if (isRunningUser(sid)) {
            BYTE administrators[SECURITY_MAX_SID_SIZE];
            DWORD size = sizeof administrators;
            BOOL member = FALSE;
            if (CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size) &&
                CheckTokenMembership(nullptr, administrators, &member) && member) {
                return true;
            }
        }
        // Any other account: a direct member of the local Administrators group. A member
        // through a nested group (a domain's admins) is not found and counts as another user.
        readMembers();
        for (const std::vector<BYTE>& member : members_) {
            if (EqualSid(sid, const_cast<BYTE*>(member.data()))) return true;
        }
        return false;
    }

    bool isRunningUser(PSID sid) {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
        BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
        DWORD size = 0;
        const bool read = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
        CloseHandle(token);
        return read && EqualSid(sid, reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
    }

    void readMembers() {
        if (membersRead_) return;
        membersRead_ = true;
        // The group's name depends on the system's language; its SID does not.
        BYTE administrators[SECURITY_MAX_SID_SIZE];
        DWORD size = sizeof administrators;
        if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size)) {
            return;
        }
        wchar_t name[256];
        wchar_t domain[256];
        DWORD nameLength = 256;
        DWORD domainLength = 256;
        SID_NAME_USE use;
        if (!LookupAccountSidW(nullptr, administrators, name, &nameLength, domain, &domainLength,
                               &use)) {
            return;
        }
        LPBYTE buffer = nullptr;
        DWORD read = 0;
        DWORD total = 0;
        if (NetLocalGroupGetMembers(nullptr, name, 0, &buffer, MAX_PREFERRED_LENGTH, &read,
                                    &total, nullptr) != NERR_Success) {
            if (buffer != nullptr) NetApiBufferFree(buffer);
            return;
        }
        const auto* entries = reinterpret_cast<LOCALGROUP_MEMBERS_INFO_0*>(buffer);
        for (DWORD index = 0; index < read; ++index) {
            PSID member = entries[index].lgrmi0_sid;
            if (member == nullptr || !IsValidSid(member)) continue;
            const auto* bytes = static_cast<const BYTE*>(member);
            members_.emplace_back(bytes, bytes + GetLengthSid(member));
        }
        NetApiBufferFree(buffer);
    }

    std::unique_ptr<void, LocalFreeDeleter> trustedInstaller_;
    bool membersRead_ = false;
    std::vector<std::vector<BYTE>> members_;
};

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
    AccountKinds kinds;
    // The owner may always rewrite the access list, and with it change the file.
    AccountKind ownerKind = AccountKind::Other;
    if (owner != nullptr) {
        ownerKind = kinds.of(owner);
        facts.changers.push_back(Changer{"owner " + accountName(owner), ownerKind});
    }
    std::string readers;
    if (dacl == nullptr) {
        // No list at all grants everyone everything.
        facts.readableByOthers = true;
        facts.changers.push_back(Changer{"everyone (no access control list)", AccountKind::Other});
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
            // OWNER RIGHTS stands for whoever owns the object.
            const bool ownerRights = IsWellKnownSid(sid, WinCreatorOwnerRightsSid);
            const bool isOwner = ownerRights || (owner != nullptr && EqualSid(sid, owner));
            if (accessMaskReads(allowed->Mask)) {
                if (!readers.empty()) readers += ", ";
                readers += accountName(sid);
                const bool trusted = isOwner || IsWellKnownSid(sid, WinLocalSystemSid) ||
                                     IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
                if (!trusted) facts.readableByOthers = true;
            }
            if (accessMaskChanges(allowed->Mask) && !isOwner) {
                facts.changers.push_back(Changer{accountName(sid), kinds.of(sid)});
            }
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
