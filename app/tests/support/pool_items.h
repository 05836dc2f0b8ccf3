#pragma once

// Pool items made by hand for the pool screens' tests: devices, share roots and entries, and a
// pool of six devices that covers every kind of drop zone.
#include <QString>

#include "presentation/pool/shared_pool_page_model.h"

namespace test_pool_items {

using namespace velmora;

inline RemoteComputerFileDevice device(const char* id, const char* name, std::int64_t computer, bool inbox,
                                       bool overlap = false) {
  RemoteComputerFileDevice d;
  d.deviceId = QString::fromUtf8(id);
  d.name = QString::fromUtf8(name);
  d.computerId = computer;
  d.deviceInbox = inbox;
  d.inboxOverlap = overlap;
  return d;
}

// A share root: a folder or a single file; `local` gives it this computer's record.
inline SharedPoolItem root(const RemoteComputerFileDevice& on, const char* localId, const char* name, bool folder,
                           bool local = false) {
  SharedPoolItem item;
  item.device = on;
  item.folder.localId = QString::fromUtf8(localId);
  item.folder.name = QString::fromUtf8(name);
  item.folder.entryKind = folder ? SharedEntryKind::folder : SharedEntryKind::file;
  if (local) {
    SharedFolder share;
    share.localId = item.folder.localId;
    share.name = item.folder.name;
    share.entryKind = item.folder.entryKind;
    item.share = share;
  }
  return item;
}

inline SharedPoolItem inside(const SharedPoolItem& parent, const char* name, bool directory) {
  SharedPoolItem item = parent;
  RemoteComputerFileEntry entry;
  entry.name = QString::fromUtf8(name);
  entry.parentPath = parent.relativePath();
  entry.relativePath = entry.parentPath.isEmpty() ? entry.name : entry.parentPath + u'/' + entry.name;
  entry.isDirectory = directory;
  item.entry = entry;
  return item;
}

// This computer (A), B that receives, C whose receive folder overlaps its shares, D without a
// receive folder; E and F share nothing.
struct Pool {
  RemoteComputerFileDevice a = device("dev-a", "A 电脑", 0, true);
  RemoteComputerFileDevice b = device("dev-b", "B 电脑", 2, true);
  RemoteComputerFileDevice c = device("dev-c", "C 电脑", 3, true, true);
  RemoteComputerFileDevice d = device("dev-d", "D 电脑", 4, false);
  RemoteComputerFileDevice e = device("dev-e", "E 电脑", 5, true);
  RemoteComputerFileDevice f = device("dev-f", "F 电脑", 6, true, true);
  SharedPoolItem photos = root(a, "p", "Photos", true, true);
  SharedPoolItem notes = root(a, "n", "notes.txt", false, true);
  SharedPoolItem docs = root(b, "d", "Docs", true);
  SharedPoolItem report = inside(docs, "Report.PDF", false);
  SharedPoolItem summer = inside(docs, "Summer", true);
  SharedPoolItem cFolder = root(c, "c", "Music", true);
  SharedPoolItem dFolder = root(d, "x", "Work", true);

  SharedPoolPageContent top() const {
    SharedPoolPageContent content;
    content.groups = {{a, {photos, notes}, true},
                      {b, {docs, report}, false},
                      {c, {cFolder}, false},
                      {d, {dFolder}, false},
                      {e, {}, false}};
    content.quickDevices = {e, f};
    return content;
  }
  SharedPoolPageContent in(std::vector<SharedPoolItem> path, std::vector<SharedPoolItem> children) const {
    SharedPoolPageContent content;
    content.path = std::move(path);
    content.children = std::move(children);
    return content;
  }
};

}  // namespace test_pool_items
