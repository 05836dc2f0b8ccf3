#include "m1/peripheral_source/capsule.h"

#include <algorithm>
#include <cmath>

#include <QDateTime>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>

namespace m1::peripheral {

QString capsule_caption(const QString& peer_name, bool keyboard, bool mouse) {
  qsizetype cut = std::min<qsizetype>(14, peer_name.size());
  // Cutting between the halves of a surrogate pair would leave half a character.
  if (cut > 0 && cut < peer_name.size() && peer_name.at(cut - 1).isHighSurrogate()) --cut;
  const QString devices = keyboard && mouse ? QStringLiteral("键鼠")
                          : keyboard        ? QStringLiteral("键盘")
                                            : QStringLiteral("鼠标");
  return QStringLiteral("「") + peer_name.left(cut) + QStringLiteral("」调用") + devices +
         QStringLiteral(" · Ctrl+Alt+Esc 收回");
}

int capsule_corner(const QRect& area, const QPoint& point) {
  const QPoint centre = area.center();
  return (point.x() < centre.x() ? 1 : 0) + (point.y() < centre.y() ? 2 : 0);
}

Capsule::Capsule(QString peer_name, std::function<void()> reclaim)
    : peer_name_(std::move(peer_name)), reclaim_(std::move(reclaim)) {
  setTitle(QStringLiteral("本机键鼠正在被调用"));
  setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
  setOpacity(236.0 / 255.0);
  unpin_.setSingleShot(true);
  unpin_.setInterval(3000);
  QObject::connect(&unpin_, &QTimer::timeout, this, [this] {
    pinned_ = false;
    if (!hovered_) animate_to(0.0);
  });
  animation_.setInterval(16);
  QObject::connect(&animation_, &QTimer::timeout, this, [this] {
    const double t = std::min(1.0, (QDateTime::currentMSecsSinceEpoch() - animation_start_ms_) / 160.0);
    layout(animation_from_ + (animation_to_ - animation_from_) * t);
    if (t >= 1.0) animation_.stop();
  });
  pulse_.setInterval(120);
  QObject::connect(&pulse_, &QTimer::timeout, this, [this] { update(); });
}

void Capsule::show_modes(bool keyboard, bool mouse) {
  if (isVisible() && keyboard == keyboard_ && mouse == mouse_) return;
  keyboard_ = keyboard;
  mouse_ = mouse;
  if (mouse_) hovered_ = pressed_ = dragged_ = false;
  setFlag(Qt::WindowTransparentForInput, mouse_);
  caption_ = capsule_caption(peer_name_, keyboard, mouse);
  animation_.stop();
  pinned_ = true;
  layout(1.0);
  if (!isVisible()) show();
  unpin_.start();
  pulse_.start();
}

void Capsule::hide_capsule() {
  unpin_.stop();
  animation_.stop();
  pulse_.stop();
  hovered_ = dragged_ = pressed_ = pinned_ = false;
  if (isVisible()) hide();
}

void Capsule::layout(double expansion) {
  expansion_ = expansion;
  QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
  if (!s) return;
  const QRect area = s->availableGeometry();
  const int w = area.width(), h = area.height();
  if (w <= 0 || h <= 0) {
    setGeometry(area.left(), area.top(), 1, 1);
    return;
  }
  const int margin = std::min({14, (w - 1) / 2, (h - 1) / 2});
  const int width = std::min(w - 2 * margin, std::max(1, static_cast<int>(256 * expansion + 48 + 0.5)));
  const int height = std::min(h - 2 * margin, std::max(1, static_cast<int>(4 * expansion + 24 + 0.5)));
  const int x = area.left() + ((corner_ & 1) ? margin : w - width - margin);
  const int y = area.top() + ((corner_ & 2) ? margin : h - height - margin);
  setGeometry(x, y, width, height);
  update();
}

void Capsule::animate_to(double value) {
  animation_from_ = expansion_;
  animation_to_ = value;
  animation_start_ms_ = QDateTime::currentMSecsSinceEpoch();
  animation_.start();
}

QRect Capsule::button_rect() const {
  if (!hovered_ || mouse_ || expansion_ < 0.85 || width() < 100) return {};
  return QRect(width() - 50, 0, 50, height());
}

void Capsule::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRect all(0, 0, width(), height());
  p.fillRect(all, QColor(0, 0, 0));
  QPainterPath shape;
  shape.addRoundedRect(QRectF(all), 12, 12);
  p.fillPath(shape, QColor(31, 35, 41));
  const int phase = static_cast<int>((QDateTime::currentMSecsSinceEpoch() / 120) % 14);
  const int level = phase < 7 ? phase : 13 - phase;
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(52, 145 + 10 * level, 113));
  p.drawEllipse(QRectF(9, height() / 2.0 - 3, 6, 6));
  QFont font = p.font();
  font.setPixelSize(12);
  p.setFont(font);
  p.setPen(QColor(244, 245, 249));
  const QRect button = button_rect();
  const QRect text(20, 0, (button.isNull() ? width() : button.left()) - 4 - 20, height());
  const QString shown = expansion_ > 0.6 ? caption_ : QStringLiteral("键鼠");
  p.drawText(text, Qt::AlignVCenter | Qt::TextSingleLine,
             p.fontMetrics().elidedText(shown, Qt::ElideRight, text.width()));
  if (!button.isNull()) p.drawText(button, Qt::AlignCenter, QStringLiteral("收回"));
}

bool Capsule::event(QEvent* e) {
  if (e->type() == QEvent::Leave) {
    hovered_ = false;
    if (!pinned_ && !pressed_) animate_to(0.0);
  }
  return QRasterWindow::event(e);
}

void Capsule::mousePressEvent(QMouseEvent* e) {
  if (mouse_ || e->button() != Qt::LeftButton) return;
  pressed_ = true;
  dragged_ = false;
  press_point_ = e->globalPosition().toPoint();
}

void Capsule::mouseMoveEvent(QMouseEvent* e) {
  if (mouse_) return;
  const QPoint at = e->globalPosition().toPoint();
  if (pressed_) {
    if (!dragged_ && (at - press_point_).manhattanLength() > 6) dragged_ = true;
    if (dragged_) {
      QScreen* s = QGuiApplication::screenAt(at);
      if (!s) s = screen();
      if (s) {
        const int corner = capsule_corner(s->availableGeometry(), at);
        if (corner != corner_ || s != screen()) {
          corner_ = corner;
          if (s != screen()) setScreen(s);
          layout(expansion_);
        }
      }
    }
  }
  if (!hovered_) {
    hovered_ = true;
    animate_to(1.0);
  }
}

void Capsule::mouseReleaseEvent(QMouseEvent* e) {
  if (mouse_ || e->button() != Qt::LeftButton) return;
  const bool click = pressed_ && !dragged_ && button_rect().contains(e->position().toPoint());
  pressed_ = dragged_ = false;
  if (!hovered_ && !pinned_) animate_to(0.0);
  if (click && reclaim_) reclaim_();
}

}  // namespace m1::peripheral
