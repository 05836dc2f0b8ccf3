#pragma once

#include <ostream>

#include <QString>
#include <QStringList>

class QQuickItem;

namespace testing_support {

// Collects the QML engine's warnings (failed bindings, TypeErrors, missing properties) while it
// lives, passing every message on to the handler that was there before. One at a time.
class QmlWarningCollector {
 public:
  QmlWarningCollector();
  ~QmlWarningCollector();
  QmlWarningCollector(const QmlWarningCollector&) = delete;
  QmlWarningCollector& operator=(const QmlWarningCollector&) = delete;

  QStringList warnings() const;
  void clear();
};

// The visible texts under `root` (labels, fields, placeholders) with a character that neither
// their font nor any fallback the font system picks can draw, i.e. that would show as a box.
// Each entry names the item, the text and the code points that fail.
QStringList textsWithMissingGlyphs(QQuickItem* root);

}  // namespace testing_support

// Texts in failure messages as texts (GoogleTest finds this by the argument's namespace).
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
