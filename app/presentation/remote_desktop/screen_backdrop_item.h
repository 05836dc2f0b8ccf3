#pragma once

#include <QColor>
#include <QQuickPaintedItem>

namespace velmora {

// The background of a computer's screen picture: the state's diagonal gradient, its glows and,
// for an available computer, a light band, inside corners of radius 14. It paints again only
// when `windows` or `unavailable` changes, or when its size does; a grid of tiles that rebuilds
// from an unchanged list paints nothing.
class ScreenBackdropItem : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(bool windows READ windows WRITE setWindows NOTIFY windowsChanged)
  Q_PROPERTY(bool unavailable READ unavailable WRITE setUnavailable NOTIFY unavailableChanged)
  Q_PROPERTY(qreal radius READ radius WRITE setRadius NOTIFY radiusChanged)
  Q_PROPERTY(int paintCount READ paintCount NOTIFY painted)

 public:
  explicit ScreenBackdropItem(QQuickItem* parent = nullptr);

  bool windows() const { return windows_; }
  void setWindows(bool windows);
  bool unavailable() const { return unavailable_; }
  void setUnavailable(bool unavailable);
  qreal radius() const { return radius_; }
  void setRadius(qreal radius);
  // Paints so far, for the tests and the benchmark.
  int paintCount() const { return paints_; }
  // Paints of every backdrop of the process.
  static int totalPaints();

  void paint(QPainter* painter) override;

 signals:
  void windowsChanged();
  void unavailableChanged();
  void radiusChanged();
  void painted();

 protected:
  void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

 private:
  void draw(QPainter& p, const QRectF& box) const;

  bool windows_ = false;
  bool unavailable_ = false;
  qreal radius_ = 14;
  int paints_ = 0;
};

// The screens' own QML types ("Velmora" 1.0): ScreenBackdrop. Called once before the first
// screen that shows a computer's picture is loaded.
void registerRemoteScreenQmlTypes();

}  // namespace velmora
