#pragma once

struct xcb_connection_t;

namespace velmora::host {

// True when the X server offers direct rendering (DRI3 or DRI2), that is a GPU whose OpenGL
// driver draws the windows.
bool displayHasDirectRendering(xcb_connection_t* connection);

// After the application object, before the first window: on an X display without direct
// rendering (a virtual display, a machine without a GPU) Qt Quick draws with its own software
// renderer. OpenGL there is Mesa's software rasteriser, which maps about 70 MB of compiler and
// driver and keeps tens of megabytes of buffers and threads for one window, more than the whole
// app holds otherwise. QT_QUICK_BACKEND or QSG_RHI_BACKEND, when set, choose instead.
void chooseSceneGraph();

}  // namespace velmora::host
