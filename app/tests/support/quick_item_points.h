#pragma once

// Where a screen test points at an item: its middle, in scene coordinates.
#include <QPoint>
#include <QPointF>
#include <QQuickItem>

namespace velmora::test_support {

inline QPoint centre(QQuickItem* i) { return i->mapToScene(QPointF(i->width() / 2, i->height() / 2)).toPoint(); }

}  // namespace velmora::test_support
