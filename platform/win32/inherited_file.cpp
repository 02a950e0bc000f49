// Windows programs are handed no files: the sender runs with the service's rights and opens its
// key file itself.
#include "platform/inherited_file.h"

namespace vostrel::platform {

InheritedFile takeInheritedFile(const char* /*variable*/) {
    return {};
}

}  // namespace vostrel::platform
