// The sender's encoding key table: from the key file beside the sender, or, where the program
// that started the sender opened that file for it (the agent's privileged helper does, for a
// sender that runs without the rights to open it), from the descriptor it handed on.
#pragma once

#include <string>

#include "codec/key_file.h"
#include "codec/protocol.h"

namespace vostrel {

// Reads the table into table: from the descriptor that the environment names
// (platform::kSenderKeyDescriptorVariable) when it names one, else from keyFilePath. A handed
// descriptor that is not open, not on a regular file or not open for reading is Missing, as a
// file that cannot be opened is. The problem names the file, never a key value. Whether users
// other than the file's owner may read it is the file's mode, also when the file came as a
// descriptor.
KeyTableReading loadSenderKeyTable(const std::string& keyFilePath, SecureKeyTable& table);

}  // namespace vostrel
