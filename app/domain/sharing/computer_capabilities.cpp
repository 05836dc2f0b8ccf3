#include "domain/sharing/computer_capabilities.h"

namespace velmora {

ServedRoads ServedRoads::all() {
  return {ServedRoad::sharedFilePull,    ServedRoad::p2pArchive, ServedRoad::deviceInbox, ServedRoad::fileThumbnail,
          ServedRoad::remoteDeleteEntry, ServedRoad::p2pRange,   ServedRoad::lanArchive};
}

QStringList capabilityWords(const ServedRoads& roads, const CapabilityFacts& facts) {
  QStringList words;
  if (roads.has(ServedRoad::sharedFilePull)) words << QStringLiteral("shared_file_pull_v1");
  if (roads.has(ServedRoad::p2pArchive)) words << QStringLiteral("p2p_archive_v1");
  if (roads.has(ServedRoad::deviceInbox) && facts.inboxWord && !facts.inboxWord->isEmpty()) {
    words << *facts.inboxWord;
  }
  if (roads.has(ServedRoad::fileThumbnail)) words << QStringLiteral("file_thumbnail_v1");
  if (roads.has(ServedRoad::remoteDeleteEntry)) words << QStringLiteral("remote_delete_entry_v1");
  if (roads.has(ServedRoad::p2pRange)) words << QStringLiteral("p2p_range_v1");
  if (roads.has(ServedRoad::lanArchive) && !facts.lanBaseUrl.isEmpty()) words << QStringLiteral("lan_archive_v1");
  if (const auto& remote = facts.remote) {
    if (remote->hostAvailable) words << QStringLiteral("host_helper");
    if (remote->screenCapture) words << QStringLiteral("screen_capture");
    if (remote->accessibility) words << QStringLiteral("input_injection");
    if (remote->inputMonitoring) words << QStringLiteral("input_monitoring");
    if (remote->hostAvailable) words << QStringLiteral("native_rtc_host");
    if (facts.peripheralWords && remote->peripheralKeyboard) words << QStringLiteral("peripheral_keyboard");
    if (facts.peripheralWords && remote->peripheralMouse) words << QStringLiteral("peripheral_mouse");
  }
  return words;
}

bool isBasicCapability(const QString& word) {
  static const QStringList kBasic = {
      "shared_file_pull_v1",     "p2p_archive_v1",    "lan_archive_v1",         "device_inbox_v1",
      "device_inbox_overlap_v1", "file_thumbnail_v1", "remote_delete_entry_v1", "p2p_range_v1"};
  return kBasic.contains(word);
}

}  // namespace velmora
