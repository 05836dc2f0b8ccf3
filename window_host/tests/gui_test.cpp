// The whole program under a real X server: the app inside the window host, its window, theme,
// title-bar hint and tray icon, with screenshots of what a person sees.
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <stdlib.h>
#include <sys/stat.h>
#include <vector>
#include <xcb/xcb.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QQuickStyle>
#include <QSGRendererInterface>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTemporaryDir>

#include "common/child_process.h"
#include "common/temp_dir.h"
#include "gui_test_main.h"
#include "main/assistant_main.h"
#include "presentation/desktop_assistant_app.h"
#include "qt_test_support.h"
#include "quilt_window.h"
#include "scene_graph_choice.h"

namespace {

using testing_support::spinUntil;
using namespace velmora;
using namespace velmora::host;

testing_support::ChildProcess* g_watcher = nullptr;

// A private session bus with a notification-area watcher, so the tray icon has a home.
std::unique_ptr<testing_support::PrivateBus> g_bus;
std::unique_ptr<testing_support::ChildProcess> g_watcherProcess;
testing_support::GuiSetUpStep busAndWatcher([] {
  try {
    g_bus = std::make_unique<testing_support::PrivateBus>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return false;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", g_bus->address().c_str(), 1);
  g_watcherProcess =
      std::make_unique<testing_support::ChildProcess>(std::vector<std::string>{VELMORA_DBUS_FAKES, "watcher"});
  if (!g_watcherProcess->waitForLine("ready", std::chrono::seconds(5))) {
    std::fprintf(stderr, "notifier watcher fake did not start\n");
    return false;
  }
  g_watcher = g_watcherProcess.get();
  return true;
});

std::string screenshotDir() {
  std::string dir = VELMORA_SCREENSHOT_DIR;
  std::filesystem::create_directories(dir);
  return dir;
}

std::string windowProperty(QWindow& window, const char* name) {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* c = x11->connection();
  auto atomCookie = xcb_intern_atom(c, 1, static_cast<uint16_t>(strlen(name)), name);
  auto* atom = xcb_intern_atom_reply(c, atomCookie, nullptr);
  if (!atom) return {};
  auto cookie =
      xcb_get_property(c, 0, static_cast<xcb_window_t>(window.winId()), atom->atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 64);
  free(atom);
  auto* reply = xcb_get_property_reply(c, cookie, nullptr);
  if (!reply) return {};
  std::string value(static_cast<const char*>(xcb_get_property_value(reply)),
                    static_cast<size_t>(xcb_get_property_value_length(reply)));
  free(reply);
  return value;
}

// One run of the program: window host, app, preferences in a private folder.
struct Program {
  testing_support::TempDir data;
  std::unique_ptr<QuiltWindow> window;
  std::unique_ptr<AssistantApp> app;

  explicit Program(const std::string& themeMode, const std::string& environment = "prod") {
    if (!themeMode.empty()) {
      testing_support::writeFile(data / "prefs.json", "{\"assistant.theme_mode\": \"" + themeMode + "\"}");
    }
    chooseSceneGraph();  // as the program's start does
    window = std::make_unique<QuiltWindow>(EngineProject{}, std::make_unique<X11TitleBarTheme>(), nullptr);
    EXPECT_TRUE(window->create("velmora_desktop_assistant", QPoint(10, 10), QSize(1280, 720)));
    AssistantStartOptions options;
    options.environment = environment;
    options.preferencesPath = QString::fromStdString((data / "prefs.json").string());
    app = runAssistantApp(*window, options);
  }
  ~Program() {
    app.reset();
    window.reset();
  }

  QImage screenshot(const std::string& name) {
    // Let a few frames settle (the spinner animates; the rest must be drawn).
    spinUntil([] { return false; }, 400);
    QScreen* screen = window->screen();
    QPixmap shot = screen->grabWindow(0, window->x(), window->y(), window->width(), window->height());
    QImage image = shot.toImage();
    image.save(QString::fromStdString(screenshotDir() + "/" + name));
    return image;
  }
};

TEST(DesktopAssistantGui, LightWindowWithTitleThemeAndTray) {
  Program program("light");
  ASSERT_NE(program.app, nullptr);
  ASSERT_TRUE(spinUntil([&] { return program.window->isExposed(); }, 10000));
  EXPECT_EQ(program.window->title(), QStringLiteral("Velmora助手"));
  EXPECT_EQ(program.window->width(), 1280);
  EXPECT_EQ(program.window->height(), 720);
  ASSERT_TRUE(spinUntil([&] { return windowProperty(*program.window, "_GTK_THEME_VARIANT") == "light"; }));
  QImage shot = program.screenshot("main-light.png");
  ASSERT_FALSE(shot.isNull());
  // The canvas colour fills the corner; the card (surface) sits in the middle.
  EXPECT_EQ(shot.pixelColor(20, 20).rgb(), QColor(0xFA, 0xFB, 0xFC).rgb());
  EXPECT_EQ(shot.pixelColor(shot.width() / 2 + 150, shot.height() / 2).rgb(), QColor(Qt::white).rgb());

  // The tray: registered with the desktop's watcher, tooltip and the two menu items.
  ASSERT_NE(program.window->tray().icon(), nullptr);
  EXPECT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
  EXPECT_TRUE(program.window->tray().icon()->isVisible());
  EXPECT_EQ(program.window->tray().icon()->toolTip(), QStringLiteral("Velmora助手"));
  EXPECT_TRUE(g_watcher->waitForLine("registered", std::chrono::seconds(5)).has_value());
  QStringList items;
  for (QAction* action : program.window->tray().menu()->actions()) {
    items << (action->isSeparator() ? QStringLiteral("-") : action->text());
  }
  EXPECT_EQ(items, (QStringList{"打开Velmora助手", "-", "退出（停止共享）"}));
}

// A virtual display has no GPU: OpenGL there would be the software rasteriser with its compiler,
// its buffers and its threads, so the window is drawn by Qt Quick's own software renderer.
TEST(DesktopAssistantGui, AVirtualDisplayGetsQtQuicksSoftwareRenderer) {
  EXPECT_FALSE(displayHasDirectRendering(qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection()));
  Program program("light");
  ASSERT_NE(program.app, nullptr);
  ASSERT_TRUE(spinUntil([&] { return program.window->isExposed(); }, 10000));
  ASSERT_TRUE(spinUntil([&] { return program.window->rendererInterface() != nullptr; }, 10000));
  EXPECT_EQ(program.window->rendererInterface()->graphicsApi(), QSGRendererInterface::Software);
  QImage shot = program.screenshot("main-software.png");
  EXPECT_EQ(shot.pixelColor(20, 20).rgb(), QColor(0xFA, 0xFB, 0xFC).rgb());
}

TEST(DesktopAssistantGui, DarkThemeFromTheFirstFrame) {
  Program program("dark");
  ASSERT_NE(program.app, nullptr);
  ASSERT_TRUE(spinUntil([&] { return program.window->isExposed(); }, 10000));
  ASSERT_TRUE(spinUntil([&] { return windowProperty(*program.window, "_GTK_THEME_VARIANT") == "dark"; }));
  QImage shot = program.screenshot("main-dark.png");
  EXPECT_EQ(shot.pixelColor(20, 20).rgb(), QColor(0x0E, 0x11, 0x17).rgb());
  EXPECT_EQ(shot.pixelColor(shot.width() / 2 + 150, shot.height() / 2).rgb(), QColor(0x17, 0x1C, 0x26).rgb());
  // Switching to light at run time changes the hint after the next frame.
  testing_support::awaitTask(program.app->root->appearance().select(ThemeMode::light));
  EXPECT_TRUE(spinUntil([&] { return windowProperty(*program.window, "_GTK_THEME_VARIANT") == "light"; }));
}

TEST(DesktopAssistantGui, CloseHidesTrayBringsBackExitEnds) {
  Program program("");
  ASSERT_TRUE(spinUntil([&] { return program.window->isExposed(); }, 10000));
  program.window->close();
  ASSERT_TRUE(spinUntil([&] { return !program.window->isVisible(); }));
  program.window->tray().choose(MenuAction::open);
  ASSERT_TRUE(spinUntil([&] { return program.window->isExposed(); }, 5000));
  bool ended = false;
  QObject::connect(program.window.get(), &QuiltWindow::destroyed_, [&] { ended = true; });
  program.window->tray().choose(MenuAction::exit);
  ASSERT_TRUE(spinUntil([&] { return ended; }));
  EXPECT_FALSE(program.window->isVisible());
}

TEST(DesktopAssistantGui, InvalidEnvironmentNeverShowsTheWindow) {
  Program program("", "staging");
  EXPECT_EQ(program.app, nullptr);
  // A call queued to the window now runs after whatever the failed start queued to it.
  bool through = false;
  QMetaObject::invokeMethod(
      program.window.get(), [&through] { through = true; }, Qt::QueuedConnection);
  ASSERT_TRUE(spinUntil([&] { return through; }));
  QCoreApplication::sendPostedEvents();
  EXPECT_FALSE(program.window->isVisible());
}

}  // namespace
