#include "drop_folder_discovery.h"

#include <cstdlib>
#include <deque>
#include <vector>

#include <QFileInfo>
#include <QStandardPaths>

namespace velmora::host {

namespace {

// Limits of the walk, against deep or wide window trees of other programs.
constexpr int kMaxDepth = 32;
constexpr int kMaxSearched = 256;

std::vector<std::uint32_t> cardinals(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property) {
  std::vector<std::uint32_t> values;
  if (window == XCB_NONE || property == XCB_NONE) return values;
  xcb_get_property_reply_t* reply =
      xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 64), nullptr);
  if (!reply) return values;
  if (reply->format == 32) {
    const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
    values.assign(data, data + xcb_get_property_value_length(reply) / 4);
  }
  std::free(reply);
  return values;
}

bool hasProperty(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property) {
  xcb_get_property_reply_t* reply =
      xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr);
  const bool has = reply && reply->type != XCB_NONE;
  std::free(reply);
  return has;
}

// The first descendant with WM_STATE, breadth first (a frame's client window).
xcb_window_t clientBelow(xcb_connection_t* c, xcb_atom_t wmState, xcb_window_t frame) {
  std::deque<xcb_window_t> queue{frame};
  for (int searched = 0; !queue.empty() && searched < kMaxSearched; ++searched) {
    const xcb_window_t w = queue.front();
    queue.pop_front();
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr);
    if (!tree) continue;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    const int count = xcb_query_tree_children_length(tree);
    for (int i = 0; i < count; ++i) {
      if (hasProperty(c, children[i], wmState)) {
        const xcb_window_t found = children[i];
        std::free(tree);
        return found;
      }
      queue.push_back(children[i]);
    }
    std::free(tree);
  }
  return XCB_NONE;
}

}  // namespace

DropWindow dropWindowAt(xcb_connection_t* c, const DropWindowAtoms& atoms, xcb_window_t root, std::int16_t x,
                        std::int16_t y, xcb_window_t ownWindow) {
  DropWindow result;
  std::vector<xcb_window_t> path;
  xcb_window_t at = root;
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    xcb_translate_coordinates_reply_t* reply =
        xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, root, at, x, y), nullptr);
    const xcb_window_t child = reply ? reply->child : XCB_NONE;
    std::free(reply);
    if (child == XCB_NONE) break;
    path.push_back(child);
    at = child;
  }
  if (path.empty()) return result;

  const xcb_window_t top = path.front();
  xcb_window_t client = XCB_NONE;
  for (xcb_window_t w : path) {
    if (hasProperty(c, w, atoms.wmState)) {
      client = w;
      break;
    }
  }
  if (client == XCB_NONE) client = clientBelow(c, atoms.wmState, top);
  if (client == XCB_NONE) client = top;
  result.client = client;

  bool own = client == ownWindow;
  for (xcb_window_t w : path) own = own || w == ownWindow;
  if (own) {
    result.place = DropPlace::ownWindow;
    return result;
  }
  bool desktop = false;
  for (xcb_window_t w : {client, top}) {
    for (std::uint32_t type : cardinals(c, w, atoms.windowType)) desktop = desktop || type == atoms.windowTypeDesktop;
  }
  result.place = desktop ? DropPlace::desktop : DropPlace::otherWindow;
  for (xcb_window_t w : {client, top}) {
    const std::vector<std::uint32_t> aware = cardinals(c, w, atoms.xdndAware);
    if (!aware.empty() && aware.front() >= 3) {
      result.xdndTarget = w;
      result.xdndVersion = aware.front();
      break;
    }
  }
  return result;
}

std::string desktopDropFolder() {
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
  if (folder.isEmpty() || !QFileInfo(folder).isDir()) return {};
  return QFileInfo(folder).absoluteFilePath().toStdString();
}

}  // namespace velmora::host
