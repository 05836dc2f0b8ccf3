#pragma once

#include <optional>
#include <set>

#include <QString>
#include <QStringList>

#include "domain/remote_desktop/remote_host_capabilities.h"

namespace velmora {

// A road by which a phone reaches this computer's files. A phone tries a road only when the
// heartbeat advertises its word, so a word stands only for a road that is wired and answers.
enum class ServedRoad {
  sharedFilePull,     // "shared_file_pull_v1": pull tasks of shared files
  p2pArchive,         // "p2p_archive_v1": folder archives over peer-to-peer
  deviceInbox,        // "device_inbox_v1" / "device_inbox_overlap_v1": the receive folder
  fileThumbnail,      // "file_thumbnail_v1": thumbnails of shared files
  remoteDeleteEntry,  // "remote_delete_entry_v1": delete tasks on shares
  p2pRange,           // "p2p_range_v1": byte ranges over peer-to-peer
  lanArchive,         // "lan_archive_v1": folder archives from the LAN server
};

// The roads the composition root has wired; it adds each one as it wires the service behind it.
class ServedRoads {
 public:
  ServedRoads() = default;
  ServedRoads(std::initializer_list<ServedRoad> roads) : roads_(roads) {}
  // Every road: a computer on which all of them answer.
  static ServedRoads all();

  void add(ServedRoad road) { roads_.insert(road); }
  bool has(ServedRoad road) const { return roads_.count(road) > 0; }

 private:
  std::set<ServedRoad> roads_;
};

// What one heartbeat knows of the computer besides its roads.
struct CapabilityFacts {
  QString lanBaseUrl;  // empty: the LAN server does not run
  // The device inbox's word ("device_inbox_v1" or "device_inbox_overlap_v1"), or nothing.
  std::optional<QString> inboxWord;
  std::optional<RemoteHostCapabilities> remote;
  // The remote-host key is loaded and the peripheral programs are present.
  bool peripheralWords = false;
};

// The capability words of a heartbeat, in the fixed order the service reads them.
QStringList capabilityWords(const ServedRoads& roads, const CapabilityFacts& facts);

// The words a heartbeat resent without its remote fields keeps.
bool isBasicCapability(const QString& word);

}  // namespace velmora
