#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <QObject>
#include <QString>
#include <QVariantList>
#include <qcoro/qcorotask.h>

#include "domain/remote_desktop/remote_session_history.h"

namespace velmora {

// The ended host sessions of the host page's history card. Only the latest load changes what is
// shown, and nothing changes once the section is gone (this object with it).
class RemoteControlHistoryModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString state READ state NOTIFY changed)
  Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)

 public:
  using Loader = std::function<QCoro::Task<std::vector<RemoteSessionHistoryEntry>>()>;
  explicit RemoteControlHistoryModel(Loader load, QObject* parent = nullptr);
  ~RemoteControlHistoryModel() override;

  // What shows: "loading" (no rows yet), "error" (no rows), "empty" or "rows".
  QString state() const;
  QVariantList rows() const;
  const QString& error() const { return error_; }
  bool loading() const { return loading_; }
  int requests() const { return requests_; }

  // "重试", a pull of the list, and the first showing.
  Q_INVOKABLE void refresh();

 signals:
  void changed();

 private:
  Loader load_;
  std::vector<RemoteSessionHistoryEntry> entries_;
  QString error_;
  bool loading_ = false;
  int requests_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora
