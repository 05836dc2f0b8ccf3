#pragma once

// A page of the shared pool's pieces for screen tests: a toolbar with an open folder, this
// computer's lane and another device's lane with cards, and a quick receiver chip. The cards
// draw a plain stand-in for their file icon, so that these screens do not depend on its looks.
#include <memory>

#include <QColor>
#include <QDir>
#include <QFile>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QVariantList>

#include "presentation/appearance/assistant_ui_tokens.h"
#include "presentation/pool/shared_pool_card_model.h"
#include "presentation/pool/shared_pool_image_viewer_model.h"

namespace velmora::test_gallery {

constexpr const char* kStubIcon = R"QML(
import QtQuick
Rectangle {
    property string name
    property string mimeType
    property bool isDirectory
    property string thumbnail
    property int size
    radius: 6
    color: isDirectory ? "#8896A8" : "#B4BECC"
}
)QML";

// Sits beside the screens' own documents so that it imports them as they do.
constexpr const char* kGalleryUrl = "qrc:/velmora/SharedPoolGallery.qml";
constexpr const char* kGallery = R"QML(
import QtQuick
import QtQuick.Layouts

Rectangle {
    id: gallery
    width: 760
    height: 600
    color: theme.colors.canvas
    property bool grid: true
    property var localCards: []
    property var remoteCards: []
    property var crumbs: []
    property var policies: []
    property url iconSource
    property string log: ""

    ColumnLayout {
        x: 16; y: 16
        width: gallery.width - 32
        spacing: 12
        SharedPoolToolbar {
            objectName: "toolbar"
            Layout.fillWidth: true
            query: ""
            grid: gallery.grid
            policy: "rename"
            policies: gallery.policies
            canAdd: false
            crumbs: gallery.crumbs
            onGoTo: function (depth) { gallery.log += "goTo:" + depth + ";" }
        }
        Repeater {
            model: [{ name: "演示电脑", platform: "linux", local: true, cards: gallery.localCards },
                    { name: "书房电脑 · Windows 工作站", platform: "windows", local: false, cards: gallery.remoteCards }]
            // This computer's lane takes no card; another device's sends to its receive folder
            // what is not its own.
            delegate: SharedPoolDropRegion {
                id: laneRegion
                required property var modelData
                objectName: "lane_" + modelData.name
                Layout.fillWidth: true
                implicitHeight: lane.implicitHeight
                kind: modelData.local ? "share" : "sendToDevice"
                inboxPermits: modelData.local ? null : function (key) { return !key.startsWith("other:") }
                onSendRequested: function (key) { gallery.log += "send:" + key + ";" }
                SharedPoolLane {
                    id: lane
                    width: laneRegion.width
                    deviceName: laneRegion.modelData.name
                    platform: laneRegion.modelData.platform
                    local: laneRegion.modelData.local
                    Flow {
                        id: flow
                        width: parent.width
                        spacing: 8
                        Repeater {
                            model: laneRegion.modelData.cards
                            // A folder card copies into itself what may go there; a file card takes nothing.
                            delegate: SharedPoolDropRegion {
                                id: cardRegion
                                required property var modelData
                                objectName: "region_" + modelData.name
                                width: gallery.grid ? 244 : flow.width
                                height: cardItem.implicitHeight
                                kind: modelData.isDirectory ? "copy" : "blocked"
                                zoneKey: modelData.key
                                copyPermits: modelData.isDirectory ? function (key) { return key !== cardRegion.modelData.key } : null
                                onCopyRequested: function (key) { gallery.log += "copy:" + key + ">" + cardRegion.modelData.name + ";" }
                                SharedPoolCard {
                                    id: cardItem
                                    objectName: "card_" + cardRegion.modelData.name
                                    width: cardRegion.width
                                    grid: gallery.grid
                                    view: cardRegion.modelData
                                    iconSource: gallery.iconSource
                                    onOpened: gallery.log += "open:" + cardRegion.modelData.name + ";"
                                    onActionChosen: function (action) { gallery.log += "action:" + action + ";" }
                                    onDragStarted: gallery.log += "dragStart;"
                                    onPointerDown: function (id) { gallery.log += "pointerDown;" }
                                }
                            }
                        }
                    }
                }
            }
        }
        QuickReceiverChip {
            objectName: "chip"
            deviceName: "客厅笔记本"
            platform: "mac"
        }
    }
}
)QML";

inline RemoteComputerFileDevice device(const char* id, const char* name) {
  RemoteComputerFileDevice d;
  d.deviceId = QString::fromLatin1(id);
  d.name = QString::fromUtf8(name);
  return d;
}

inline RemoteComputerFileEntry entry(const char* name, bool directory, std::int64_t size, const char* mime = "") {
  RemoteComputerFileEntry e;
  e.name = QString::fromUtf8(name);
  e.relativePath = e.name;
  e.isDirectory = directory;
  e.size = size;
  e.mimeType = QString::fromLatin1(mime);
  return e;
}

inline QVariantList localCards() {
  RemoteComputerFolder photos;
  photos.localId = QStringLiteral("s1");
  photos.name = QStringLiteral("家庭相册");
  photos.fileCount = 128;
  SharedFolder share;
  share.localId = photos.localId;
  share.name = photos.name;
  SharedFolder lost = share;
  lost.localId = QStringLiteral("s2");
  lost.syncStatus = QStringLiteral("unavailable");
  RemoteComputerFolder lostFolder = photos;
  lostFolder.localId = lost.localId;
  lostFolder.name = QStringLiteral("旧项目资料（权限已失效的很长很长的共享名称）");
  lost.name = lostFolder.name;
  const auto me = device("me", "演示电脑");
  return {shareCardView({me, photos, std::nullopt, share}), shareCardView({me, lostFolder, std::nullopt, lost})};
}

inline QVariantList remoteCards() {
  RemoteComputerFolder docs;
  docs.localId = QStringLiteral("r1");
  docs.name = QStringLiteral("工作文档");
  const auto other = device("other", "书房电脑");
  return {shareCardView({other, docs, entry("季度报告.pdf", false, 2411724, "application/pdf"), std::nullopt}),
          shareCardView({other, docs, entry("设计稿", true, 0), std::nullopt}),
          shareCardView({other, docs, entry("海边.jpg", false, 734003, "image/jpeg"), std::nullopt})};
}

// The gallery with its data; owns the stand-in icon's file.
struct Gallery {
  QTemporaryDir dir;
  std::unique_ptr<QQuickItem> page;
  QString error;

  Gallery(QQmlEngine& engine, AssistantUiTokens& tokens) {
    registerSharedPoolQmlTypes();
    engine.rootContext()->setContextProperty("theme", &tokens);
    QFile stub(dir.filePath("StubIcon.qml"));
    stub.open(QIODevice::WriteOnly);
    stub.write(kStubIcon);
    stub.close();
    QQmlComponent component(&engine);
    component.setData(kGallery, QUrl(QString::fromLatin1(kGalleryUrl)));
    page.reset(qobject_cast<QQuickItem*>(component.create()));
    if (!page) {
      error = component.errorString();
      return;
    }
    page->setProperty("iconSource", QUrl::fromLocalFile(stub.fileName()));
    page->setProperty("localCards", localCards());
    page->setProperty("remoteCards", remoteCards());
    page->setProperty("policies", conflictPolicyEntries());
    RemoteComputerFolder docs;
    docs.name = QStringLiteral("工作文档");
    const auto other = device("other", "书房电脑");
    page->setProperty("crumbs", sharedPoolBreadcrumbView({{other, docs, std::nullopt, std::nullopt},
                                                          {other, docs, entry("设计稿", true, 0), std::nullopt}}));
  }
};

}  // namespace velmora::test_gallery
