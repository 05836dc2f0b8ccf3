#pragma once

// The capsule: a small rounded always-on-top window that tells the local user who uses which
// devices and how to take them back. It never takes the focus and is click-through while the
// mouse is lent; otherwise it expands on hover, offers "收回" and can be dragged to another
// corner. X11 cannot keep a window out of screen capture: it is shown anyway.

#include <functional>

#include <QRasterWindow>
#include <QString>
#include <QTimer>

namespace m1::peripheral {

// "「" + the peer name cut to 14 UTF-16 units (never inside a surrogate pair) + "」调用" + the
// devices + " · Ctrl+Alt+Esc 收回".
QString capsule_caption(const QString& peer_name, bool keyboard, bool mouse);
// The corner of `area` nearest to `point`: bit 0 left half, bit 1 top half.
int capsule_corner(const QRect& area, const QPoint& point);

class Capsule final : public QRasterWindow {
 public:
  Capsule(QString peer_name, std::function<void()> reclaim);
  void show_modes(bool keyboard, bool mouse);
  void hide_capsule();

  bool mouse_lent() const { return mouse_; }
  bool expanded() const { return expansion_ >= 0.85; }
  int corner() const { return corner_; }
  const QString& caption() const { return caption_; }
  QRect button_rect() const;

 protected:
  void paintEvent(QPaintEvent*) override;
  bool event(QEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  void layout(double expansion);
  void animate_to(double value);

  QString peer_name_;
  std::function<void()> reclaim_;
  QString caption_;
  bool keyboard_ = false, mouse_ = false;
  bool hovered_ = false, pressed_ = false, dragged_ = false, pinned_ = false;
  QPoint press_point_;
  int corner_ = 0;
  double expansion_ = 1.0;
  double animation_from_ = 1.0, animation_to_ = 1.0;
  qint64 animation_start_ms_ = 0;
  QTimer unpin_, animation_, pulse_;
};

}  // namespace m1::peripheral
