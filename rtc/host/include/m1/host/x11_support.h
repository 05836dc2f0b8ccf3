#pragma once

#include <atomic>

struct _XDisplay;

namespace m1::host {

// Xlib's default error handler ends the process: a request about a window that another client
// has just destroyed (a clipboard requestor, a pointer's window) must not end the session.
void ignore_x_errors();

// Xlib's default answer to a lost connection ends the process from whichever thread met the loss
// first, while the others are still inside Xlib (the capture reconnecting, the display list): the
// session must end through the engine instead. After this the loss only sets `lost`, and the
// owner stops using the connection.
void survive_lost_connection(_XDisplay* display, std::atomic<bool>& lost);

// Ends a connection. Of a lost one only the socket is closed: the call that met the loss can
// leave Xlib's display lock taken, and closing would wait for it.
void close_display(_XDisplay* display, bool lost);

}  // namespace m1::host
