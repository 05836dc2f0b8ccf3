#pragma once

namespace m1::host {

// Xlib's default error handler ends the process: a request about a window that another client
// has just destroyed (a clipboard requestor, a pointer's window) must not end the session.
void ignore_x_errors();

}  // namespace m1::host
