#pragma once

// The pool page's own QML over a page model, in a view of its own, for the page's screen tests.
#include <memory>

#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickView>
#include <QUrl>

#include "presentation/appearance/assistant_ui_tokens.h"
#include "presentation/pool/shared_pool_page_model.h"
#include "presentation/thumbnails/shared_thumbnail_images.h"
#include "tests/support/pool_computers.h"

// The screens live in a static library: its resources are registered by hand.
inline void registerPoolScreens() { Q_INIT_RESOURCE(qml); }

namespace test_pool {

// Loaded, not yet shown; check its status. With `images`, thumbnails are drawn from them.
inline std::unique_ptr<QQuickView> poolPageView(velmora::SharedPoolPageModel& page, velmora::AssistantUiTokens& tokens,
                                                QSize size,
                                                std::shared_ptr<velmora::SharedThumbnailImages> images = nullptr) {
  registerPoolScreens();
  auto view = std::make_unique<QQuickView>();
  if (images)
    view->engine()->addImageProvider(QString::fromLatin1(velmora::SharedThumbnailImages::kProvider),
                                     new velmora::SharedThumbnailImageProvider(images));
  view->engine()->rootContext()->setContextProperty("theme", &tokens);
  view->setInitialProperties({{"model", QVariant::fromValue<QObject*>(&page)}});
  view->setResizeMode(QQuickView::SizeRootObjectToView);
  view->resize(size);
  view->setColor(tokens.colors().value("canvas").value<QColor>());
  view->setSource(QUrl(QStringLiteral("qrc:/velmora/SharedPoolPage.qml")));
  return view;
}

// Two computers' shares as a person would have them: folders and files of several kinds, names
// long enough to elide.
inline void publishSampleShares(TwoComputers& computers) {
  using testing_support::writeFile;
  auto& dir = computers.dir;
  writeFile(dir / "a/照片/Beach.JPG", "jpg");
  writeFile(dir / "a/会议纪要（第三季度产品规划与复盘）.docx", std::string(48 * 1024, 'd'));
  writeFile(dir / "b/Docs/Report.PDF", "pdf");
  writeFile(dir / "b/clip.mp4", std::string(3 * 1024 * 1024, 'v'));
  writeFile(dir / "b/archive.tar.gz", std::string(700, 'z'));
  computers.a->share(dir / "a/照片");
  computers.a->share(dir / "a/会议纪要（第三季度产品规划与复盘）.docx");
  computers.b->share(dir / "b/Docs");
  computers.b->share(dir / "b/clip.mp4");
  computers.b->share(dir / "b/archive.tar.gz");
}

}  // namespace test_pool
