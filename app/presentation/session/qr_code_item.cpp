#include "presentation/session/qr_code_item.h"

#include <memory>
#include <qrencode.h>

#include <QPainter>

namespace velmora {
namespace {

constexpr QRgb kModuleColour = 0xFF0F172A;

struct QrDeleter {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

void drawCode(QPainter& painter, const QString& payload, QRectF area) {
  QByteArray utf8 = payload.toUtf8();
  std::unique_ptr<QRcode, QrDeleter> code(
      QRcode_encodeData(utf8.size(), reinterpret_cast<const unsigned char*>(utf8.constData()), 0, QR_ECLEVEL_L));
  if (!code) return;
  int n = code->width;
  qreal module = std::min(area.width(), area.height()) / n;
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor::fromRgba(kModuleColour));
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      if (code->data[y * n + x] & 1) {
        painter.drawRect(QRectF(area.x() + x * module, area.y() + y * module, module, module));
      }
    }
  }
}

}  // namespace

QrCodeItem::QrCodeItem(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(false); }

void QrCodeItem::setPayload(const QString& payload) {
  if (payload == payload_) return;
  payload_ = payload;
  emit payloadChanged();
  update();
}

void QrCodeItem::setQuietZone(qreal zone) {
  quietZone_ = zone;
  emit payloadChanged();
  update();
}

void QrCodeItem::paint(QPainter* painter) {
  if (payload_.isEmpty()) return;
  QRectF area(quietZone_, quietZone_, width() - 2 * quietZone_, height() - 2 * quietZone_);
  drawCode(*painter, payload_, area);
}

QImage QrCodeItem::render(const QString& payload, int size, int quietZone) {
  QImage image(size, size, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  drawCode(painter, payload, QRectF(quietZone, quietZone, size - 2 * quietZone, size - 2 * quietZone));
  return image;
}

}  // namespace velmora
