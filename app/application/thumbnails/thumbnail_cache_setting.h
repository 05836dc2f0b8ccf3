#pragma once

#include <QObject>
#include <QString>

namespace velmora {

// Clearing the cache of shared files' thumbnails, as the settings offer it. A change notifier.
class ThumbnailCacheClearer : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual bool clearing() const = 0;
  // The last clear's outcome for the user; empty when none.
  virtual QString statusMessage() const = 0;
  virtual void clear() = 0;

 signals:
  void changed();
};

}  // namespace velmora
