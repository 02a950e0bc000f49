#include "codec/protocol.h"

#include "platform/system.h"

namespace vostrel {

KeyTableReading readKeyTable(const std::string& path, SecureKeyTable& table) {
    KeyTableReading reading;
    reading.status = loadSecureKeyTable(path, table, reading.problem);
    reading.readableByOthers =
        reading.status == KeyFileStatus::Loaded && platform::isReadableByOthers(path);
    return reading;
}

}  // namespace vostrel
