#pragma once

#include <QObject>
#include <QString>

#include "core/broadcast.h"

namespace velmora {

// A folder the user picks in the settings (the download folder, the receive folder): the
// stored custom folder or the system default, and the edits on it. A change notifier.
class FolderPreferenceSetting : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  // The stored absolute folder, else the system default; empty while neither is known.
  virtual QString shownPath() const = 0;
  virtual bool isCustom() const = 0;
  // An edit (choose or reset) runs.
  virtual bool busy() const = 0;
  // The last edit's error text, cleared when the next edit starts; empty when none.
  virtual QString lastError() const = 0;
  // Opens the folder dialog; cancelling changes nothing.
  virtual void chooseFolder() = 0;
  virtual void resetFolder() = 0;

 signals:
  void changed();
};

enum class InboxAvailability { checking, available, overlap, inaccessible };

// One upload committed into the root of the default receive folder.
struct UploadReceipt {
  QString fileName;
  QString savedPath;
  QString senderName;  // may be empty
};

// The default receive folder as the inbox sees it, and the files saved into it.
class DeviceInboxStatus : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual InboxAvailability availability() const = 0;
  // Nothing is delivered after the inbox is disposed.
  virtual Broadcast<UploadReceipt>& receipts() = 0;

 signals:
  void changed();
};

}  // namespace velmora
