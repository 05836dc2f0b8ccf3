#pragma once

#include <QColor>
#include <QImage>
#include <QQuickPaintedItem>
#include <QString>

namespace velmora {

// The QR code of a text: error-correction level L, version by length, square modules in the
// code colour, a quiet zone of `quietZone` units around it.
class QrCodeItem : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(QString payload READ payload WRITE setPayload NOTIFY payloadChanged)
  Q_PROPERTY(qreal quietZone READ quietZone WRITE setQuietZone NOTIFY payloadChanged)

 public:
  explicit QrCodeItem(QQuickItem* parent = nullptr);
  QString payload() const { return payload_; }
  void setPayload(const QString& payload);
  qreal quietZone() const { return quietZone_; }
  void setQuietZone(qreal zone);
  void paint(QPainter* painter) override;

  // The code as an image of `size` pixels (also what tests decode).
  static QImage render(const QString& payload, int size, int quietZone);

 signals:
  void payloadChanged();

 private:
  QString payload_;
  qreal quietZone_ = 10;
};

}  // namespace velmora
