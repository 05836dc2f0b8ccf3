// orvane_native_rtc_viewer: shows a remote computer's screen in an X window and runs the engine's
// session for it. Settings come from M1_ environment variables, signalling on standard input and
// output. Exit code: 0 when the session or the window ended normally, 1 on any failure.

#include <X11/Xlib.h>
#include <cstdio>
#include <cstdlib>

#include "m1/engine.h"
#include "m1/viewer/viewer_app.h"

int main() {
  // The renderer's swap chain and the UI thread use separate connections, but the Vulkan
  // presentation layer runs threads of its own on the render connection.
  if (!XInitThreads()) return 1;
  std::setvbuf(stdout, nullptr, _IONBF, 0);

  m1::viewer::ViewerApp app;
  if (!app.initialize()) return 1;
  M1Engine* engine = m1_create(app.make_engine_config());
  if (!engine) {
    app.shutdown();
    return 1;
  }
  app.attach_engine(engine);
  app.start_clipboard();
  if (!app.start_engine_thread()) {
    std::fputs("rtc_viewer_engine_thread_failed\n", stderr);
    std::_Exit(1);
  }
  const int ui_result = app.run_loop();
  const int engine_result = app.shutdown();
  m1_destroy(engine);
  if (ui_result != 0 || app.render_failed()) return 1;
  return engine_result == 2 ? 0 : engine_result;
}
