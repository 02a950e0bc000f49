// A descriptor left open across exec, named by an environment variable.
#include "platform/inherited_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace vostrel::platform {
namespace {

// Reads a descriptor number: decimal digits only, no sign or blank, within int.
bool readDescriptorNumber(const char* text, int& number) {
    if (*text == '\0') return false;
    long value = 0;
    for (const char* digit = text; *digit != '\0'; ++digit) {
        if (*digit < '0' || *digit > '9') return false;
        value = value * 10 + (*digit - '0');
        if (value > INT_MAX) return false;
    }
    number = static_cast<int>(value);
    return true;
}

}  // namespace

InheritedFile takeInheritedFile(const char* variable) {
    InheritedFile inherited;
    const char* value = std::getenv(variable);
    if (value == nullptr) return inherited;
    int fd = -1;
    if (!readDescriptorNumber(value, fd)) {
        inherited.status = InheritedFileStatus::NoDescriptor;
        return inherited;
    }
    inherited.descriptor = fd;
    const int flags = ::fcntl(fd, F_GETFL);
    struct stat status {};
    if (flags < 0 || ::fstat(fd, &status) != 0) {
        inherited.status = InheritedFileStatus::NotOpen;
        inherited.error = errno;
        return inherited;
    }
    if (!S_ISREG(status.st_mode)) {
        inherited.status = InheritedFileStatus::NotAFile;
        return inherited;
    }
    // A descriptor opened with O_PATH names the file without the right to read it.
    if ((flags & O_ACCMODE) == O_WRONLY || (flags & O_PATH) != 0) {
        inherited.status = InheritedFileStatus::NotReadable;
        return inherited;
    }
    // The whole file is read, wherever the starter left the offset.
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        inherited.status = InheritedFileStatus::NotReadable;
        inherited.error = errno;
        return inherited;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    inherited.file = ::fdopen(fd, "rb");
    if (inherited.file == nullptr) {
        inherited.status = InheritedFileStatus::NotReadable;
        inherited.error = errno;
        return inherited;
    }
    inherited.status = InheritedFileStatus::Open;
    inherited.readableByOthers = (status.st_mode & (S_IRGRP | S_IROTH)) != 0;
    return inherited;
}

}  // namespace vostrel::platform
