#include "title_bar_theme.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QWindow>

namespace velmora::host {
namespace {

xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
  auto cookie = xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name);
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(xcb_intern_atom_reply(c, cookie, nullptr),
                                                                       &std::free);
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

}  // namespace

bool X11TitleBarTheme::apply(QWindow& window, bool dark) {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11 || !x11->connection()) return false;
  xcb_connection_t* c = x11->connection();
  xcb_atom_t variant = internAtom(c, "_GTK_THEME_VARIANT");
  xcb_atom_t utf8 = internAtom(c, "UTF8_STRING");
  if (variant == XCB_ATOM_NONE || utf8 == XCB_ATOM_NONE) return false;
  const char* value = dark ? "dark" : "light";
  auto cookie = xcb_change_property_checked(c, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(window.winId()),
                                            variant, utf8, 8, static_cast<uint32_t>(std::strlen(value)), value);
  std::unique_ptr<xcb_generic_error_t, decltype(&std::free)> error(xcb_request_check(c, cookie), &std::free);
  return error == nullptr;
}

bool X11TitleBarTheme::userPrefersDark() const {
  const char* gtkTheme = std::getenv("GTK_THEME");
  if (!gtkTheme) return false;
  std::string theme(gtkTheme);
  return theme.size() >= 5 && theme.compare(theme.size() - 5, 5, ":dark") == 0;
}

}  // namespace velmora::host
