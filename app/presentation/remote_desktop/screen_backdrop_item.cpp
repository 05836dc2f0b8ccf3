#include "presentation/remote_desktop/screen_backdrop_item.h"

#include <algorithm>
#include <atomic>
#include <initializer_list>

#include <QCache>
#include <QImage>
#include <QLinearGradient>
#include <QMutex>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QQuickWindow>
#include <QRadialGradient>
#include <QtQml/qqml.h>

namespace velmora {

namespace {

std::atomic<int> allBackdropPaints{0};

QColor backdropColour(QRgb value) { return QColor::fromRgba(value); }

// A glow centred at (x, y) in the box's −1…1 coordinates, fading out at `radius` times the
// shorter side.
void paintGlow(QPainter& p, const QRectF& box, QRgb colour, qreal x, qreal y, qreal radius) {
  const QPointF centre(box.left() + (x + 1) / 2 * box.width(), box.top() + (y + 1) / 2 * box.height());
  QRadialGradient gradient(centre, radius * std::min(box.width(), box.height()));
  QColor clear = backdropColour(colour);
  clear.setAlpha(0);
  gradient.setColorAt(0, backdropColour(colour));
  gradient.setColorAt(1, clear);
  p.fillRect(box, gradient);
}

}  // namespace

ScreenBackdropItem::ScreenBackdropItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  setOpaquePainting(false);
}

int ScreenBackdropItem::totalPaints() { return allBackdropPaints.load(); }

void ScreenBackdropItem::setWindows(bool windows) {
  if (windows == windows_) return;
  windows_ = windows;
  emit windowsChanged();
  update();
}

void ScreenBackdropItem::setUnavailable(bool unavailable) {
  if (unavailable == unavailable_) return;
  unavailable_ = unavailable;
  emit unavailableChanged();
  update();
}

void ScreenBackdropItem::setRadius(qreal radius) {
  if (radius == radius_) return;
  radius_ = radius;
  emit radiusChanged();
  update();
}

void ScreenBackdropItem::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
  QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
  if (newGeometry.size() != oldGeometry.size()) update();
}

void ScreenBackdropItem::paint(QPainter* painter) {
  ++paints_;
  allBackdropPaints.fetch_add(1);
  const QRectF box(0, 0, width(), height());
  if (box.isEmpty()) return;
  // Every tile of one state and size shows the same backdrop: it is drawn once, then copied.
  const qreal scale = window() ? window()->effectiveDevicePixelRatio() : 1.0;
  const QSize pixels = (box.size() * scale).toSize();
  const QString key = QStringLiteral("%1/%2/%3/%4x%5")
                          .arg(int(windows_))
                          .arg(int(unavailable_))
                          .arg(radius_)
                          .arg(pixels.width())
                          .arg(pixels.height());
  QImage drawn;
  {
    static QMutex lock;
    static QCache<QString, QImage> made(16);
    QMutexLocker held(&lock);
    if (QImage* found = made.object(key)) {
      drawn = *found;
    } else {
      drawn = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
      drawn.setDevicePixelRatio(scale);
      drawn.fill(Qt::transparent);
      QPainter onto(&drawn);
      draw(onto, box);
      made.insert(key, new QImage(drawn));
    }
  }
  painter->drawImage(box, drawn);
  emit painted();
}

void ScreenBackdropItem::draw(QPainter& p, const QRectF& box) const {
  p.setRenderHint(QPainter::Antialiasing, true);
  QPainterPath shape;
  shape.addRoundedRect(box, radius_, radius_);
  p.setClipPath(shape);

  // The state's gradient, corner to corner.
  QLinearGradient base(box.topLeft(), box.bottomRight());
  auto stops = [&base](std::initializer_list<QRgb> colours) {
    const qreal last = static_cast<qreal>(colours.size() - 1);
    qreal at = 0;
    for (QRgb c : colours) base.setColorAt(at++ / last, backdropColour(c));
  };
  if (unavailable_) {
    stops({0xFF222938, 0xFF131822});
  } else if (windows_) {
    stops({0xFF0B162C, 0xFF112A54, 0xFF0E1D3A});
  } else {
    stops({0xFF13162A, 0xFF242C53, 0xFF112238});
  }
  p.fillRect(box, base);

  if (unavailable_) {
    paintGlow(p, box, 0x26FBBF24, 0, -0.3, 0.9);
  } else if (windows_) {
    paintGlow(p, box, 0x6638BDF8, 0.76, -0.65, 0.9);
    paintGlow(p, box, 0x522563EB, -0.6, 0.8, 0.85);
  } else {
    paintGlow(p, box, 0x66A78BFA, -0.65, -0.56, 0.9);
    paintGlow(p, box, 0x4638BDF8, 0.8, 0.64, 0.85);
  }
  if (!unavailable_) {
    const qreal w = box.width();
    const qreal h = box.height();
    const QPolygonF band({QPointF(0.72 * w, 0), QPointF(w, 0), QPointF(w, h), QPointF(0.31 * w, h)});
    p.setPen(Qt::NoPen);
    p.setBrush(backdropColour(0x10FFFFFF));
    p.drawPolygon(band);
  }
}

void registerRemoteScreenQmlTypes() { qmlRegisterType<ScreenBackdropItem>("Velmora", 1, 0, "ScreenBackdrop"); }

}  // namespace velmora
