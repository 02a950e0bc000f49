/*
 * Picks the source of the sender's key table and turns each failure into a status with a problem
 * text. The descriptor named in the environment comes first, and the path is opened only when the
 * environment names none. A descriptor that was named but cannot be used ends the load as Missing,
 * without trying the path.
 */
#include "sender/sender_keys.h"

#include <cstdio>
#include <cstring>

#include "platform/inherited_file.h"
#include "platform/system.h"

namespace vostrel {
namespace {

// Why a handed descriptor cannot be read; empty when it can.
std::string unusableHandedFile(const platform::InheritedFile& handed) {
    const std::string descriptor =
        "descriptor " + std::to_string(handed.descriptor) + " (" +
        platform::kSenderKeyDescriptorVariable + ")";
    const std::string reason = handed.error != 0 ? std::string(" (") +
                                                       std::strerror(handed.error) + ")"
                                                 : std::string();
    switch (handed.status) {
        case platform::InheritedFileStatus::NoDescriptor:
            return std::string(platform::kSenderKeyDescriptorVariable) +
                   " does not hold a descriptor number";
        case platform::InheritedFileStatus::NotOpen:
            return descriptor + " is not open" + reason;
        case platform::InheritedFileStatus::NotAFile:
            return descriptor + " is not open on a regular file";
        case platform::InheritedFileStatus::NotReadable:
            return descriptor + " is not open for reading" + reason;
        // NotGiven never gets this far from loadSenderKeyTable, which has already gone to the path
        // by then.
        case platform::InheritedFileStatus::NotGiven:
        case platform::InheritedFileStatus::Open:
            break;
    }
    return {};
}

}  // namespace

KeyTableReading loadSenderKeyTable(const std::string& keyFilePath, SecureKeyTable& table) {
    platform::InheritedFile handed =
        platform::takeInheritedFile(platform::kSenderKeyDescriptorVariable);
    if (handed.status == platform::InheritedFileStatus::NotGiven) {
        return readKeyTable(keyFilePath, table);
    }
    KeyTableReading reading;
    const std::string wrong = unusableHandedFile(handed);
    if (!wrong.empty()) {
        reading.problem = "cannot read the key file " + keyFilePath + ": " + wrong;
        reading.status = KeyFileStatus::Missing;
        return reading;
    }
    reading.status = loadSecureKeyTable(
        handed.file, keyFilePath + " (descriptor " + std::to_string(handed.descriptor) + ")",
        table, reading.problem);
    // The stream is closed whether or not the table loaded; by now the status and the problem are
    // in reading.
    std::fclose(handed.file);
    // Reported only with a loaded table, so a failed load leaves it false whatever the file's
    // mode.
    reading.readableByOthers = reading.status == KeyFileStatus::Loaded && handed.readableByOthers;
    return reading;
}

}  // namespace vostrel
