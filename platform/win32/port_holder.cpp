// The listening socket's owning process from the system's TCP table, its program from the
// process or, where the process cannot be opened, from the agent's service; programs compared
// by their files' volume and index.
#include "platform/port_holder.h"

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <vector>

namespace vostrel::platform {
namespace {

struct FileIdentity {
    bool known = false;
    DWORD volume = 0;
    DWORD indexHigh = 0;
    DWORD indexLow = 0;
};

FileIdentity identityOf(const std::string& path) {
    FileIdentity identity;
    HANDLE file = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return identity;
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileInformationByHandle(file, &information)) {
        identity.known = true;
        identity.volume = information.dwVolumeSerialNumber;
        identity.indexHigh = information.nFileIndexHigh;
        identity.indexLow = information.nFileIndexLow;
    }
    CloseHandle(file);
    return identity;
}

bool sameFile(const std::string& a, const std::string& b) {
    const FileIdentity first = identityOf(a);
    const FileIdentity second = identityOf(b);
    if (first.known && second.known) {
        return first.volume == second.volume && first.indexHigh == second.indexHigh &&
               first.indexLow == second.indexLow;
    }
    // Where a file cannot be opened, its full path names it; paths ignore letter case.
    return !a.empty() && lstrcmpiA(a.c_str(), b.c_str()) == 0;
}

std::string ownProgram() {
    std::vector<char> path(32768);
    const DWORD length = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
    return length == 0 || length >= path.size() ? std::string() : std::string(path.data(), length);
}

// The program file of a service's command line: the quoted path, or the text up to the first
// blank.
std::string programOfCommandLine(const std::string& line) {
    if (!line.empty() && line[0] == '"') {
        const std::size_t end = line.find('"', 1);
        return line.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    }
    return line.substr(0, line.find(' '));
}

// The process of the running service and its program; false when the service cannot be asked.
bool serviceProcess(const std::string& serviceName, DWORD& processId, std::string& program) {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) return false;
    SC_HANDLE service =
        OpenServiceA(manager, serviceName.c_str(), SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
    bool found = false;
    if (service != nullptr) {
        SERVICE_STATUS_PROCESS status{};
        DWORD needed = 0;
        if (QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                                 sizeof status, &needed) &&
            status.dwCurrentState != SERVICE_STOPPED) {
            QueryServiceConfigA(service, nullptr, 0, &needed);
            std::vector<BYTE> buffer(needed > 0 ? needed : 1);
            auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data());
            if (QueryServiceConfigA(service, config, static_cast<DWORD>(buffer.size()), &needed) &&
                config->lpBinaryPathName != nullptr) {
                processId = status.dwProcessId;
                program = programOfCommandLine(config->lpBinaryPathName);
                found = true;
            }
        }
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return found;
}

}  // namespace

PortHolder findPortHolder(std::uint16_t port, const std::string& serviceName) {
    PortHolder holder;
    DWORD size = 0;
    GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0);
    std::vector<BYTE> buffer(size > 0 ? size : sizeof(MIB_TCPTABLE_OWNER_PID));
    size = static_cast<DWORD>(buffer.size());
    const DWORD status =
        GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (status != NO_ERROR) {
        holder.reason = "the system's table of listening sockets cannot be read (error " +
                        std::to_string(status) + ")";
        return holder;
    }
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    bool listed = false;
    for (DWORD index = 0; index < table->dwNumEntries; ++index) {
        const MIB_TCPROW_OWNER_PID& row = table->table[index];
        // The port is held in network byte order in the low 16 bits.
        if (ntohs(static_cast<u_short>(row.dwLocalPort & 0xFFFF)) == port) {
            holder.processId = row.dwOwningPid;
            listed = true;
            break;
        }
    }
    if (!listed) {
        holder.reason = "no socket that listens on it was found";
        return holder;
    }
    const std::string own = ownProgram();
    DWORD openError = 0;
    // The table may not know the owner (Wine gives 0); process 0 is no process to open.
    HANDLE process = holder.processId == 0
                         ? nullptr
                         : OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, holder.processId);
    if (process == nullptr) {
        openError = holder.processId == 0 ? 0 : GetLastError();
    } else {
        std::vector<char> path(32768);
        DWORD length = static_cast<DWORD>(path.size());
        if (QueryFullProcessImageNameA(process, 0, path.data(), &length)) {
            holder.program.assign(path.data(), length);
        } else {
            openError = GetLastError();
        }
        CloseHandle(process);
    }
    if (!holder.program.empty()) {
        holder.kind = sameFile(holder.program, own) ? PortHolderKind::ThisProgram
                                                    : PortHolderKind::OtherProgram;
        return holder;
    }
    // A process of another account (the service's LocalSystem, for a user without
    // administrator rights) cannot be opened, and an owner the table does not know cannot be
    // opened at all. The running service can still be asked for its process and program: when
    // it is the holder, or the holder is unknown and the service runs this very program, which
    // reads the same configuration and so listens on the same port, the port is the agent's.
    DWORD serviceProcessId = 0;
    std::string serviceProgram;
    if (serviceProcess(serviceName, serviceProcessId, serviceProgram)) {
        const bool ours = sameFile(serviceProgram, own);
        if (serviceProcessId == holder.processId || (holder.processId == 0 && ours)) {
            holder.processId = serviceProcessId;
            holder.program = serviceProgram;
            holder.kind = ours ? PortHolderKind::ThisProgram : PortHolderKind::OtherProgram;
            return holder;
        }
    }
    holder.reason = holder.processId == 0
                        ? std::string("the system does not tell which process owns its socket")
                        : "its process (" + std::to_string(holder.processId) +
                              ") cannot be looked at by this user (error " +
                              std::to_string(openError) + ")";
    return holder;
}

}  // namespace vostrel::platform
