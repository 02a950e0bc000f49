// A number that rises with the handles (Windows) or file descriptors (elsewhere) that the process
// holds: their count where the host reports it, else the slot that the next handle would take.
// -1 when the host can tell neither.
#pragma once

long openHandleCount();
