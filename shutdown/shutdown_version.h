// The shutdown utility's version: shown in its usage text and held, as file and product
// version, in its version resource (this header is read by the resource compiler too).
#pragma once

#define VOSTREL_SHUTDOWN_VERSION_NUMBERS 1, 0, 0, 3
#define VOSTREL_SHUTDOWN_VERSION_TEXT "1.0.0.3"
