// The desktop assistant: the window host with the app inside it.
#include <cstdio>
#include <unistd.h>

#include <QApplication>
#include <QQuickStyle>

#include "main/assistant_main.h"
#include "process_memory.h"
#include "quilt_window.h"
#include "scene_graph_choice.h"

int main(int argc, char** argv) {
  velmora::host::limitRetainedMemory();
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if ((!display || !*display) && (!wayland || !*wayland) && (!platform || !*platform)) {
    std::fprintf(stderr,
                 "velmora_desktop_assistant: no display found (DISPLAY is not set).\n"
                 "Run it on a desktop session, or under a virtual display:\n"
                 "  xvfb-run -a scripts/run\n");
    return 2;
  }
  QApplication app(argc, argv);
  app.setApplicationName("velmora_desktop_assistant");
  app.setDesktopFileName("Orvane.DesktopAssistant.Prod");
  app.setQuitOnLastWindowClosed(false);
  QQuickStyle::setStyle("Basic");
  velmora::host::chooseSceneGraph();

  using namespace velmora::host;
  EngineProject project{commandLineArguments(argc, argv)};
  auto window = std::make_unique<QuiltWindow>(project, std::make_unique<X11TitleBarTheme>(),
                                              std::make_unique<velmora::platform::LogindSessionMonitor>());
  if (!window->create("velmora_desktop_assistant", QPoint(10, 10), QSize(1280, 720))) {
    return 1;
  }
  auto assistant = velmora::runAssistantApp(*window, velmora::AssistantStartOptions{});
  int code = app.exec();
  assistant.reset();
  window.reset();
  return code;
}
