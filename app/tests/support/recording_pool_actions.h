#pragma once

// The pool actions as a record of calls, for the pool page's tests.
#include <functional>
#include <vector>

#include <QString>
#include <QStringList>

#include "presentation/pool/shared_pool_actions.h"

namespace test_support {

class RecordingPoolActions : public velmora::SharedPoolActions {
 public:
  struct Call {
    QString what;       // the operation's name
    QStringList paths;  // dropped paths
    QString item;       // the item's key
    QString target;     // device id, ":" and destination path of a copy target; the receiver's device id
  };

  static QString targetOf(const velmora::ShareCopyTarget& t) {
    return t.device.deviceId + QLatin1Char(':') + t.folder.localId + QLatin1Char(':') + t.destinationPath;
  }

  void applyPaths(const QStringList& paths, const std::optional<velmora::ShareCopyTarget>& target) override {
    calls.push_back({QStringLiteral("applyPaths"), paths, QString(), target ? targetOf(*target) : QString()});
  }
  void pathsToInbox(const QStringList& paths, const velmora::DeviceInboxTarget& target) override {
    calls.push_back({QStringLiteral("pathsToInbox"), paths, QString(), target.receiver.deviceId});
  }
  void copyItem(const velmora::SharedPoolItem& item, const velmora::ShareCopyTarget& target) override {
    calls.push_back({QStringLiteral("copyItem"), {}, item.key(), targetOf(target)});
  }
  void sendItem(const velmora::SharedPoolItem& item, const velmora::DeviceInboxTarget& target) override {
    calls.push_back({QStringLiteral("sendItem"), {}, item.key(), target.receiver.deviceId});
  }
  void open(const velmora::SharedPoolItem& item) override {
    calls.push_back({QStringLiteral("open"), {}, item.key(), {}});
  }
  void download(const velmora::SharedPoolItem& item, bool saveAs) override {
    calls.push_back({saveAs ? QStringLiteral("saveAs") : QStringLiteral("download"), {}, item.key(), {}});
  }
  void downloadAndOpen(const velmora::SharedPoolItem& item) override {
    calls.push_back({QStringLiteral("downloadAndOpen"), {}, item.key(), {}});
  }
  // Answers what `playing` gives (it may throw); started without one.
  QCoro::Task<bool> play(velmora::SharedPoolItem item) override {
    calls.push_back({QStringLiteral("play"), {}, item.key(), {}});
    const bool started = playing ? playing() : true;
    co_return started;
  }
  void reveal(const velmora::SharedPoolItem& item) override {
    calls.push_back({QStringLiteral("reveal"), {}, item.key(), {}});
  }

  std::vector<Call> calls;
  std::function<bool()> playing;
};

}  // namespace test_support
