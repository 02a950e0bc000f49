// How a Winsock error number reads in the programs' own terms.
#pragma once

#include "platform/net.h"

namespace vostrel::platform {

// The outcome of a connection attempt that failed with the Winsock error (WSAECONNREFUSED and
// the like); Failed for an error that names none of the others.
ConnectOutcome connectOutcomeOf(int winsockError);

}  // namespace vostrel::platform
