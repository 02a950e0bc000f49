// Windows runs the agent as one LocalSystem service: the service control manager starts it with
// the rights it needs, and there is nothing to split.
#include "platform/privilege_separation.h"

namespace vostrel::platform {

Separation separatePrivileges(const SeparationPlan&, Console&) {
    return {};
}

}  // namespace vostrel::platform
