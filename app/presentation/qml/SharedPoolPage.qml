import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import "controls"

// "文件共享": the toolbar, the progress, error and status rows, then the content area: every
// device's lane with its cards and the quick receivers, or the open folder's cards, with the drop
// hint on top. Every drop zone hands its item to the model, which reads the rectangles once per
// frame after a change. The cards, lanes and toolbar come as their own components; until they
// are part of the build the page draws plain stand-ins.
Item {
    id: page
    objectName: "sharedPoolPage"
    required property QtObject model
    readonly property bool hasCard: model.hasComponent("SharedPoolCard.qml")
    readonly property bool hasLane: model.hasComponent("SharedPoolLane.qml")
    readonly property bool hasToolbar: model.hasComponent("SharedPoolToolbar.qml")
    readonly property bool hasChip: model.hasComponent("QuickReceiverChip.qml")

    Component.onCompleted: {
        model.setContentArea(content)
        model.show()
    }
    Component.onDestruction: model.remove()

    // One place where something can be dropped; the model reads its rectangle.
    component DropZone: Item {
        id: zone
        property string zoneId
        property bool takes: false
        readonly property bool active: page.model.hoverZone === zoneId || drops.containsDrag
        Component.onCompleted: page.model.setZoneItem(zoneId, zone)
        Component.onDestruction: page.model.clearZoneItem(zoneId, zone)
        onWidthChanged: page.model.schedulePass()
        onHeightChanged: page.model.schedulePass()
        onXChanged: page.model.schedulePass()
        onYChanged: page.model.schedulePass()

        // In-app drags of cards: a zone that takes the card holds it even when a drop does
        // nothing; one that does not lets it pass to the zone around it.
        DropArea {
            id: drops
            anchors.fill: parent
            keys: ["velmora/pool-item"]
            onEntered: function (drag) { drag.accepted = zone.takes }
            onDropped: function (drop) {
                page.model.dropCard(drop.source.itemKey, zone.zoneId)
                drop.accept()
            }
        }
        Rectangle {
            z: 10
            anchors.fill: parent
            visible: zone.active && width >= 4 && height >= 4
            color: "transparent"
            radius: 10
            border.width: 2
            border.color: theme.colors.primary
        }
    }

    component CardSlot: DropZone {
        id: slot
        required property var modelData
        readonly property var card: modelData
        zoneId: card.zoneId
        takes: card.takes
        width: page.model.grid ? 244 : (parent ? parent.width : 244)
        height: cardLoader.item ? cardLoader.item.implicitHeight : 64
        Loader {
            id: cardLoader
            width: parent.width
            Component.onCompleted: {
                if (page.hasCard)
                    setSource("SharedPoolCard.qml")
                else
                    sourceComponent = plainCard
            }
            onLoaded: {
                if ("card" in item) item.card = Qt.binding(function () { return slot.card })
                if ("grid" in item) item.grid = Qt.binding(function () { return page.model.grid })
                if ("pageModel" in item) item.pageModel = page.model
                if ("thumbnail" in item)
                    item.thumbnail = Qt.binding(function () {
                        return page.model.thumbnailRevision >= 0 ? page.model.thumbnail(slot.card.key) : ""
                    })
            }
        }
        Component {
            id: plainCard
            Rectangle {
                id: plain
                objectName: "poolCard"
                readonly property string itemKey: slot.card.key
                implicitHeight: 64
                radius: 10
                color: theme.colors.surfaceContainerLow
                Drag.keys: ["velmora/pool-item"]
                Drag.source: plain
                Drag.hotSpot.x: 10
                Drag.hotSpot.y: 10
                Image {
                    id: thumb
                    x: 12
                    anchors.verticalCenter: parent.verticalCenter
                    width: 40
                    height: 40
                    fillMode: Image.PreserveAspectCrop
                    source: page.model.thumbnailRevision >= 0 ? page.model.thumbnail(slot.card.key) : ""
                    visible: source != ""
                }
                AssistantIcon {
                    x: 12
                    anchors.verticalCenter: parent.verticalCenter
                    visible: !thumb.visible
                    name: slot.card.directory ? "folder" : "window"
                    size: 24
                }
                Text {
                    x: 64
                    width: parent.width - 76
                    anchors.verticalCenter: parent.verticalCenter
                    text: slot.card.name
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font.family: theme.fontFamily
                    font.pixelSize: 13
                    color: theme.colors.onSurface
                }
                MouseArea {
                    id: press
                    anchors.fill: parent
                    acceptedButtons: Qt.LeftButton
                    drag.target: proxy
                    onClicked: page.model.openCard(slot.card.key)
                    onReleased: {
                        if (proxy.Drag.active) proxy.Drag.drop()
                        page.model.endCard(slot.card.key)
                    }
                    onPositionChanged: function (mouse) {
                        if (!drag.active) return
                        const at = plain.mapToItem(null, mouse.x, mouse.y)
                        const w = plain.Window.window
                        const outside = w && (at.x < 0 || at.y < 0 || at.x >= w.width || at.y >= w.height)
                        page.model.moveCard(slot.card.key, at.x, at.y, outside)
                    }
                }
                // The raised name label that follows the pointer.
                Rectangle {
                    id: proxy
                    readonly property string itemKey: slot.card.key
                    visible: Drag.active
                    width: Math.min(proxyText.implicitWidth + 24, 236)
                    height: proxyText.implicitHeight + 24
                    radius: 10
                    color: theme.colors.surfaceContainerHighest
                    Drag.active: press.drag.active
                    Drag.keys: ["velmora/pool-item"]
                    Drag.source: proxy
                    Drag.hotSpot.x: 0
                    Drag.hotSpot.y: 0
                    Text {
                        id: proxyText
                        x: 12
                        y: 12
                        width: parent.width - 24
                        text: slot.card.name
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font.family: theme.fontFamily
                        font.pixelSize: 13
                        color: theme.colors.onSurface
                    }
                }
            }
        }
    }

    component PlainButton: Button {
        id: button
        flat: true
        font.family: theme.fontFamily
        font.pixelSize: 13
        contentItem: Text {
            text: button.text
            font: button.font
            color: button.enabled ? theme.colors.primary : theme.colors.onSurfaceVariant
        }
        background: Item {}
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 0

        Loader {
            id: toolbar
            Layout.fillWidth: true
            Layout.bottomMargin: 8
            Component.onCompleted: {
                if (page.hasToolbar)
                    setSource("SharedPoolToolbar.qml")
                else
                    sourceComponent = plainToolbar
            }
            onLoaded: {
                if ("pageModel" in item) item.pageModel = page.model
            }
        }
        Component {
            id: plainToolbar
            ColumnLayout {
                spacing: 4
                RowLayout {
                    spacing: 8
                    TextField {
                        objectName: "poolSearch"
                        Layout.fillWidth: true
                        placeholderText: "搜索共享项目"
                        text: page.model.query
                        font.family: theme.fontFamily
                        onTextEdited: page.model.search(text)
                    }
                    PlainButton {
                        objectName: "poolRefresh"
                        text: "刷新"
                        onClicked: page.model.retry()
                    }
                }
                Flow {
                    objectName: "poolBreadcrumb"
                    visible: page.model.inFolder
                    Layout.fillWidth: true
                    spacing: 4
                    PlainButton { text: "文件共享"; onClicked: page.model.goTo(0) }
                    Repeater {
                        model: page.model.breadcrumb
                        PlainButton {
                            required property string modelData
                            required property int index
                            text: "›  " + modelData
                            enabled: index + 1 < page.model.breadcrumb.length
                            onClicked: page.model.goTo(index + 1)
                        }
                    }
                }
            }
        }

        ProgressBar {
            objectName: "poolProgress"
            Layout.fillWidth: true
            visible: page.model.loading
            indeterminate: true
        }

        RowLayout {
            objectName: "poolError"
            Layout.fillWidth: true
            visible: page.model.errorText.length > 0
            spacing: 8
            Text {
                Layout.fillWidth: true
                text: page.model.errorText
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.family: theme.fontFamily
                font.pixelSize: 13
                color: theme.colors.error
            }
            PlainButton {
                objectName: "poolRetry"
                text: "重试"
                onClicked: page.model.retry()
            }
        }

        RowLayout {
            objectName: "poolStatus"
            Layout.fillWidth: true
            visible: page.model.statusText.length > 0
            spacing: 8
            Text {
                objectName: "poolStatusText"
                Layout.fillWidth: true
                text: page.model.statusText
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
                font.family: theme.fontFamily
                font.pixelSize: 13
                color: theme.colors.onSurfaceVariant
            }
            PlainButton {
                objectName: "poolCancelSync"
                visible: page.model.canCancelSync
                text: "取消同步"
                onClicked: page.model.cancelSync()
            }
        }

        // The content area: the base zone under the scrolling column, the hint on top.
        DropZone {
            id: content
            objectName: "poolContent"
            zoneId: "base"
            takes: page.model.baseKind === "copy"
            Layout.fillWidth: true
            Layout.fillHeight: true

            Flickable {
                id: scroller
                objectName: "poolScroller"
                anchors.fill: parent
                contentWidth: width
                contentHeight: column.implicitHeight
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar {}
                onContentYChanged: page.model.schedulePass()

                Column {
                    id: column
                    width: scroller.width
                    spacing: 0

                    Text {
                        objectName: "poolEmpty"
                        visible: page.model.emptyText.length > 0
                        width: parent.width
                        topPadding: page.model.inFolder ? 20 : 56
                        bottomPadding: topPadding
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        text: page.model.emptyText
                        font.family: theme.fontFamily
                        font.pixelSize: 14
                        color: theme.colors.onSurfaceVariant
                    }

                    Repeater {
                        model: page.model.lanes
                        DropZone {
                            id: lane
                            required property var modelData
                            objectName: "poolLane"
                            zoneId: modelData.zoneId
                            takes: modelData.takes
                            width: column.width
                            height: laneBox.height + 12

                            Rectangle {
                                id: laneBox
                                width: parent.width
                                height: Math.max(laneName.implicitHeight, laneCards.implicitHeight) + 24
                                radius: 10
                                color: theme.colors.surface
                                Column {
                                    id: laneName
                                    x: 12
                                    y: 12
                                    width: 136
                                    spacing: 4
                                    Text {
                                        width: parent.width
                                        text: lane.modelData.name
                                        textFormat: Text.PlainText
                                        wrapMode: Text.Wrap
                                        maximumLineCount: 2
                                        elide: Text.ElideRight
                                        font.family: theme.fontFamily
                                        font.pixelSize: 14
                                        font.weight: Font.DemiBold
                                        color: theme.colors.onSurface
                                    }
                                    Text {
                                        visible: lane.modelData.local
                                        text: "本机"
                                        font.family: theme.fontFamily
                                        font.pixelSize: 12
                                        color: theme.colors.onSurfaceVariant
                                    }
                                }
                                Flow {
                                    id: laneCards
                                    x: 160
                                    y: 12
                                    width: parent.width - 172
                                    spacing: 8
                                    Repeater {
                                        model: lane.modelData.cards
                                        CardSlot {}
                                    }
                                }
                            }
                        }
                    }

                    Column {
                        visible: page.model.quickReceivers.length > 0
                        width: column.width
                        topPadding: 8
                        spacing: 8
                        Text {
                            text: "在线设备"
                            font.family: theme.fontFamily
                            font.pixelSize: 14
                            font.weight: Font.DemiBold
                            color: theme.colors.onSurface
                        }
                        Flow {
                            width: parent.width
                            spacing: 8
                            Repeater {
                                model: page.model.quickReceivers
                                DropZone {
                                    id: chip
                                    required property var modelData
                                    objectName: "poolQuickChip"
                                    zoneId: modelData.zoneId
                                    takes: modelData.takes
                                    width: Math.min(chipText.implicitWidth + 24, 188)
                                    height: 44
                                    Rectangle {
                                        anchors.fill: parent
                                        radius: 10
                                        color: theme.colors.surfaceContainerLow
                                    }
                                    Text {
                                        id: chipText
                                        x: 12
                                        width: parent.width - 24
                                        anchors.verticalCenter: parent.verticalCenter
                                        text: chip.modelData.name
                                        textFormat: Text.PlainText
                                        elide: Text.ElideRight
                                        font.family: theme.fontFamily
                                        font.pixelSize: 13
                                        color: theme.colors.onSurface
                                    }
                                }
                            }
                        }
                    }

                    Flow {
                        objectName: "poolChildren"
                        visible: page.model.inFolder
                        width: column.width
                        spacing: 8
                        Repeater {
                            model: page.model.children
                            CardSlot {}
                        }
                    }
                }
            }

            Rectangle {
                objectName: "poolHint"
                z: 20
                visible: page.model.hint.length > 0
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                anchors.margins: 8
                height: hintText.implicitHeight + 16
                radius: 14
                color: theme.colors.surface
                Text {
                    id: hintText
                    x: 8
                    y: 8
                    width: parent.width - 16
                    text: page.model.hint
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.family: theme.fontFamily
                    font.pixelSize: 13
                    color: theme.colors.onSurfaceVariant
                }
            }
        }
    }
}
