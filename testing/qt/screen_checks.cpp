#include "screen_checks.h"

#include <cstdio>
#include <map>
#include <mutex>

#include <QFont>
#include <QGlyphRun>
#include <QMessageLogContext>
#include <QQuickItem>
#include <QTextLayout>

namespace testing_support {
namespace {

std::mutex& collectorMutex() {
  static std::mutex m;
  return m;
}
QStringList* g_collected = nullptr;
QtMessageHandler g_previous = nullptr;

bool isQmlWarning(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtDebugMsg || type == QtInfoMsg) return false;
  const QLatin1String category(context.category ? context.category : "");
  if (category == QLatin1String("qml") || category == QLatin1String("js")) return true;
  // Binding failures name the document and line: "qrc:/…/X.qml:12: TypeError: …".
  return message.contains(QLatin1String(".qml:")) || message.contains(QLatin1String("TypeError")) ||
         message.contains(QLatin1String("ReferenceError"));
}

void collect(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  {
    std::lock_guard lock(collectorMutex());
    if (g_collected && isQmlWarning(type, context, message)) g_collected->append(message);
  }
  if (g_previous) {
    g_previous(type, context, message);
  } else {
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
  }
}

// Whether the font system draws the character with a real glyph: a layout resolves the
// fallbacks exactly as the screens' text does, and glyph 0 is the "missing" box.
bool drawable(const QFont& font, char32_t ucs4) {
  static std::map<std::pair<QString, char32_t>, bool> cache;
  auto key = std::make_pair(font.key(), ucs4);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  QTextLayout layout(QString::fromUcs4(&ucs4, 1), font);
  layout.beginLayout();
  layout.createLine();
  layout.endLayout();
  bool ok = false;
  for (const QGlyphRun& run : layout.glyphRuns()) {
    for (quint32 glyph : run.glyphIndexes()) {
      if (glyph == 0) {
        cache[key] = false;
        return false;
      }
      ok = true;
    }
  }
  cache[key] = ok;
  return ok;
}

bool needsGlyph(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return false;
  const QChar::Category category = QChar::category(c);
  return category != QChar::Separator_Space && category != QChar::Separator_Line &&
         category != QChar::Separator_Paragraph && category != QChar::Other_Format;
}

void walk(QQuickItem* item, QStringList& found) {
  if (!item->isVisible() || item->opacity() <= 0) return;
  QString text;
  if (item->inherits("QQuickText") || item->inherits("QQuickTextEdit")) {
    text = item->property("text").toString();
  } else if (item->inherits("QQuickTextInput")) {
    text = item->property("displayText").toString();
  }
  if (!text.isEmpty()) {
    const QFont font = item->property("font").value<QFont>();
    QStringList missing;
    for (char32_t c : text.toUcs4()) {
      if (needsGlyph(c) && !drawable(font, c))
        missing << QStringLiteral("U+%1").arg(uint(c), 4, 16, QChar('0')).toUpper();
    }
    if (!missing.isEmpty()) {
      QString name =
          item->objectName().isEmpty() ? QString::fromLatin1(item->metaObject()->className()) : item->objectName();
      found << QStringLiteral("%1 \"%2\" (%3): %4").arg(name, text, font.family(), missing.join(' '));
    }
  }
  for (QQuickItem* child : item->childItems()) walk(child, found);
}

}  // namespace

QmlWarningCollector::QmlWarningCollector() {
  std::lock_guard lock(collectorMutex());
  g_collected = new QStringList;
  g_previous = qInstallMessageHandler(collect);
}

QmlWarningCollector::~QmlWarningCollector() {
  qInstallMessageHandler(g_previous);
  std::lock_guard lock(collectorMutex());
  delete g_collected;
  g_collected = nullptr;
  g_previous = nullptr;
}

QStringList QmlWarningCollector::warnings() const {
  std::lock_guard lock(collectorMutex());
  return g_collected ? *g_collected : QStringList();
}

void QmlWarningCollector::clear() {
  std::lock_guard lock(collectorMutex());
  if (g_collected) g_collected->clear();
}

QStringList textsWithMissingGlyphs(QQuickItem* root) {
  QStringList found;
  if (root) walk(root, found);
  return found;
}

}  // namespace testing_support
