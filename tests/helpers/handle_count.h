// The number of handles (Windows) or file descriptors (elsewhere) that the process holds, or -1
// when the host cannot tell.
#pragma once

long openHandleCount();
