#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include "application/transfers/transfer_observer.h"
#include "core/broadcast.h"

namespace velmora {

class Clock;
class ClockTimer;
class RemoteTransferQueue;

// What one row of the transfer activity shows; other devices' texts (names, messages) are
// plain text to the screen.
struct TransferActivityRow {
  QString id;
  bool active = false;  // a running row: progress and cancel; a finished one: its outcome
  bool incoming = false;
  QString title;
  QString routeLabel;
  QString roleLabel;
  QString phaseLabel;
  QString statusColor;  // a palette role: "success", "error" or "onSurfaceVariant"
  QString statusLine;
  QString statusAccessible;
  QString fallbackLine;  // empty when the LAN road was not left
  std::optional<double> fraction;
  QString sizeLine;     // active rows
  QString rateLine;     // active rows with a rate
  QString outcomeLine;  // finished rows
  QString statusIcon;   // finished rows: "success", "error" or "removeCircle"
  bool canRetry = false;
  bool canReveal = false;

  QVariantMap toVariantMap() const;
};

// Builds one row. `route` is the road once known (nothing while it is not).
TransferActivityRow transferActivityRow(const TransferObservation& transfer, std::optional<TransferPath> route,
                                        bool active);

// The queue strip's texts.
struct TransferQueueStrip {
  bool visible = false;
  QString header;
  std::vector<QString> batches;
};
TransferQueueStrip transferQueueStrip(const RemoteTransferQueue& queue);

// The "传输活动" destination: every transfer with progress, speed, cancel, retry and reveal, a
// filter, the history's clear and the queue strip. It owns nothing but its filter and its
// notice; everything else is read afresh from the observer and the queue on every change.
class TransferActivityModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString filter READ filter NOTIFY changed)
  Q_PROPERTY(QVariantList filters READ filters CONSTANT)
  Q_PROPERTY(bool canClear READ canClear NOTIFY changed)
  Q_PROPERTY(QVariantList items READ items NOTIFY changed)
  Q_PROPERTY(QVariantMap queue READ queue NOTIFY changed)
  Q_PROPERTY(QString revealLabel READ revealLabel CONSTANT)
  Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged)

 public:
  static constexpr std::chrono::milliseconds kNoticeTime{4'000};

  // `reveal` shows a finished download's file in the file manager and answers whether it could.
  using Reveal = std::function<bool(const TransferObservation& transfer)>;
  TransferActivityModel(TransferObserver* observer, RemoteTransferQueue* queue, Reveal reveal, Clock* clock,
                        QObject* parent = nullptr);
  ~TransferActivityModel() override;

  QString filter() const { return filter_; }
  QVariantList filters() const;
  bool canClear() const;
  QVariantList items() const;
  QVariantMap queue() const;
  QString revealLabel() const { return QStringLiteral("在文件管理器中显示"); }
  QString notice() const { return notice_; }

  std::vector<TransferActivityRow> rows() const;
  TransferQueueStrip strip() const;

  Q_INVOKABLE void setFilter(const QString& filter);
  Q_INVOKABLE void cancel(const QString& id);
  Q_INVOKABLE void retry(const QString& id);
  Q_INVOKABLE void reveal(const QString& id);
  // After the user confirmed the dialog.
  Q_INVOKABLE void clearHistory();
  Q_INVOKABLE void cancelQueued();
  Q_INVOKABLE void cancelBatch(int index);

 signals:
  void changed();
  void noticeChanged();

 private:
  TransferObserver* observer_;
  RemoteTransferQueue* queue_;
  Reveal reveal_;
  Clock* clock_;
  QString filter_ = QStringLiteral("all");
  QString notice_;
  std::unique_ptr<ClockTimer> noticeTimer_;
  std::vector<Broadcast<int>::Subscription> subscriptions_;
};

}  // namespace velmora
