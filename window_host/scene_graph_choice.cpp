#include "scene_graph_choice.h"

#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QQuickWindow>
#include <QSGRendererInterface>

namespace velmora::host {

namespace {

bool hasExtension(xcb_connection_t* connection, const char* name) {
  xcb_query_extension_cookie_t cookie = xcb_query_extension(connection, static_cast<uint16_t>(std::strlen(name)), name);
  xcb_query_extension_reply_t* reply = xcb_query_extension_reply(connection, cookie, nullptr);
  const bool present = reply && reply->present;
  std::free(reply);
  return present;
}

bool chosenByEnvironment() {
  for (const char* name : {"QT_QUICK_BACKEND", "QSG_RHI_BACKEND"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

}  // namespace

bool displayHasDirectRendering(xcb_connection_t* connection) {
  return connection && (hasExtension(connection, "DRI3") || hasExtension(connection, "DRI2"));
}

void chooseSceneGraph() {
  if (chosenByEnvironment()) return;
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11) return;  // not X11: the platform's own choice stands
  if (!displayHasDirectRendering(x11->connection())) QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

}  // namespace velmora::host
