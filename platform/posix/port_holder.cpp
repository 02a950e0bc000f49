// The listening socket from the kernel's tables in /proc/net, its holders from their descriptors
// under /proc, and executables compared by device and inode.
#include "platform/port_holder.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

namespace vostrel::platform {
namespace {

constexpr const char* kListenState = "0A";

// The inodes of the sockets that listen on the port, over IPv4 and IPv6 (an IPv6 socket that
// takes IPv4 too holds the IPv4 port as well).
std::set<unsigned long> listeningInodes(std::uint16_t port) {
    std::set<unsigned long> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream lines(table);
        std::string line;
        std::getline(lines, line);  // the heading
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
            unsigned long inode = 0;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >>
                  uid >> timeout >> inode)) {
                continue;
            }
            const std::size_t colon = local.rfind(':');
            if (colon == std::string::npos || state != kListenState) continue;
            const unsigned long localPort = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
            if (localPort == port && inode != 0) inodes.insert(inode);
        }
    }
    return inodes;
}

std::string linkTarget(const std::string& path) {
    std::vector<char> buffer(4096);
    const ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size() - 1);
    if (length < 0) return {};
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

bool isProcessFolder(const char* name) {
    if (*name == '\0') return false;
    for (const char* c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return false;
    }
    return true;
}

// Whether the process runs this program's executable file. A file replaced since the process
// started (an upgrade of a running agent) is no longer the same file, but still the same
// program at the same place.
bool runsThisProgram(const std::string& process, const std::string& program) {
    struct stat self {};
    struct stat other {};
    if (::stat("/proc/self/exe", &self) == 0 && ::stat((process + "/exe").c_str(), &other) == 0 &&
        self.st_dev == other.st_dev && self.st_ino == other.st_ino) {
        return true;
    }
    const std::string replaced = " (deleted)";
    std::string stale = program;
    if (stale.size() > replaced.size() &&
        stale.compare(stale.size() - replaced.size(), replaced.size(), replaced) == 0) {
        stale.resize(stale.size() - replaced.size());
        return stale == linkTarget("/proc/self/exe");
    }
    return false;
}

}  // namespace

PortHolder findPortHolder(std::uint16_t port, const std::string&) {
    PortHolder holder;
    const std::set<unsigned long> inodes = listeningInodes(port);
    if (inodes.empty()) {
        holder.reason = "no socket that listens on it was found";
        return holder;
    }
    DIR* processes = ::opendir("/proc");
    if (processes == nullptr) {
        holder.reason = std::string("/proc cannot be read (") + std::strerror(errno) + ")";
        return holder;
    }
    int hidden = 0;
    bool found = false;
    bool allOurs = true;
    while (dirent* entry = ::readdir(processes)) {
        if (!isProcessFolder(entry->d_name)) continue;
        const std::string process = std::string("/proc/") + entry->d_name;
        DIR* descriptors = ::opendir((process + "/fd").c_str());
        if (descriptors == nullptr) {
            // Another user's process, unless it ended meanwhile.
            if (errno == EACCES || errno == EPERM) ++hidden;
            continue;
        }
        bool holds = false;
        while (dirent* fd = ::readdir(descriptors)) {
            const std::string target = linkTarget(process + "/fd/" + fd->d_name);
            unsigned long inode = 0;
            if (std::sscanf(target.c_str(), "socket:[%lu]", &inode) == 1 && inodes.count(inode)) {
                holds = true;
                break;
            }
        }
        ::closedir(descriptors);
        if (!holds) continue;
        const std::string program = linkTarget(process + "/exe");
        const bool ours = runsThisProgram(process, program);
        // The agent may run as more than one process of its program; another program that
        // shares the socket makes the holder another program.
        if (!found || (!ours && allOurs)) {
            holder.processId = static_cast<std::uint32_t>(std::strtoul(entry->d_name, nullptr, 10));
            holder.program = program;
        }
        found = true;
        allOurs = allOurs && ours;
    }
    ::closedir(processes);
    if (found) {
        holder.kind = allOurs ? PortHolderKind::ThisProgram : PortHolderKind::OtherProgram;
        holder.reason.clear();
        return holder;
    }
    holder.reason = hidden > 0 ? "the processes of other users cannot be looked at by this user"
                               : "no process that holds its socket was found";
    return holder;
}

}  // namespace vostrel::platform
