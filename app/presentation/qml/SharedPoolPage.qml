import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import "controls"

// "文件共享": the toolbar, the progress, error and status rows, then the content area: every
// device's lane with its cards and the quick receivers, or the open folder's cards, with the drop
// hint on top. Every drop zone is a drop region that hands its item to the model, which reads
// the rectangles once per frame after a change.
Item {
    id: page
    objectName: "sharedPoolPage"
    required property QtObject model

    Component.onCompleted: {
        model.setContentArea(content)
        model.show()
    }
    Component.onDestruction: model.remove()

    // One place where something can be dropped; the model reads its rectangle. In-app card
    // drops that the zone's target or receive folder permits go back to the model.
    component DropZone: SharedPoolDropRegion {
        id: zone
        property string zoneId
        property var fields: ({})  // the model's zone fields: kind, hasTarget, hasInbox
        zoneKey: zoneId
        kind: fields.kind || "share"
        active: page.model.hoverZone === zoneId
        copyPermits: fields.hasTarget ? function (key) { return page.model.permitsCard(zoneId, key) } : null
        inboxPermits: !fields.hasTarget && fields.hasInbox
                      ? function (key) { return page.model.permitsCard(zoneId, key) } : null
        onCopyRequested: function (key) { page.model.dropCard(key, zoneId) }
        onSendRequested: function (key) { page.model.dropCard(key, zoneId) }
        Component.onCompleted: page.model.setZoneItem(zoneId, zone)
        Component.onDestruction: page.model.clearZoneItem(zoneId, zone)
        onWidthChanged: page.model.schedulePass()
        onHeightChanged: page.model.schedulePass()
        onXChanged: page.model.schedulePass()
        onYChanged: page.model.schedulePass()
    }

    component CardSlot: DropZone {
        id: slot
        required property var modelData
        fields: modelData
        zoneId: modelData.zoneId
        width: page.model.grid ? 244 : (parent ? parent.width : 244)
        height: poolCard.implicitHeight
        SharedPoolCard {
            id: poolCard
            objectName: "poolCard"
            width: slot.width
            height: implicitHeight
            view: slot.modelData.view
            grid: page.model.grid
            thumbnail: page.model.thumbnailRevision >= 0 ? page.model.thumbnail(slot.modelData.key) : ""
            onOpened: page.model.openCard(slot.modelData.key)
            onActionChosen: function (action) { page.model.cardAction(slot.modelData.key, action) }
            onPointerDown: function (pointId) { page.model.cardPointerDown(pointId) }
            onDragStarted: page.model.startCard(slot.modelData.key)
            onDragMoved: function (at) {
                const w = poolCard.Window.window
                page.model.moveCard(slot.modelData.key, at.x, at.y, w ? w.width : 0, w ? w.height : 0)
            }
            onDragEnded: function (at, accepted) {
                const w = poolCard.Window.window
                page.model.endCard(slot.modelData.key, at.x, at.y, accepted, w ? w.width : 0, w ? w.height : 0)
            }
            Connections {
                target: page.model
                // The window host's drag out of the window took over from this drag.
                function onCardDragCancelled(pointId) { poolCard.cancelDrag(pointId) }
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

    // The page's dialogs, one at a time as the model asks them.
    SharedPoolDialog {
        shown: page.model.dialogs.current
        onAnswered: function (serial, id) { page.model.dialogs.answer(serial, id) }
    }

    // Another device's images, while the model holds a viewer.
    Loader {
        active: page.model.imageViewer !== null
        source: "SharedPoolImageViewer.qml"
        onLoaded: {
            item.model = page.model.imageViewer
            item.dismissed.connect(page.model.closeImageViewer)
            item.open()
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 0

        SharedPoolToolbar {
            id: toolbar
            objectName: "poolToolbar"
            Layout.fillWidth: true
            Layout.bottomMargin: 8
            query: page.model.query
            grid: page.model.grid
            policy: page.model.policy
            policies: page.model.policies
            canAdd: page.model.canAdd
            crumbs: page.model.crumbs
            onSearchEdited: function (text) { page.model.search(text) }
            onRefreshRequested: page.model.retry()
            onGridRequested: function (grid) { page.model.setGrid(grid) }
            onPolicyChosen: function (policy) { page.model.setPolicy(policy) }
            onAddFileRequested: page.model.addFile()
            onAddFolderRequested: page.model.addFolder()
            onGoTo: function (depth) { page.model.goTo(depth) }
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
            Layout.bottomMargin: 8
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

        // Its line is always reserved: a status that comes and goes never moves the lanes
        // under a pointer on its way to a card.
        RowLayout {
            objectName: "poolStatus"
            Layout.fillWidth: true
            Layout.preferredHeight: Math.max(statusLine.implicitHeight, cancelSync.implicitHeight)
            Layout.bottomMargin: 8
            spacing: 8
            Text {
                id: statusLine
                objectName: "poolStatusText"
                Layout.fillWidth: true
                visible: text.length > 0
                text: page.model.statusText
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                font.family: theme.fontFamily
                font.pixelSize: 13
                color: theme.colors.onSurfaceVariant
                HoverHandler { id: statusHover }
                ToolTip.visible: statusHover.hovered && statusLine.truncated
                ToolTip.text: statusLine.text
                ToolTip.delay: 500
            }
            Item { Layout.fillWidth: true; visible: !statusLine.visible }
            PlainButton {
                id: cancelSync
                objectName: "poolCancelSync"
                // No taller than a line of text: the reserved line stays small.
                topPadding: 2
                bottomPadding: 2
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
            fields: ({ kind: page.model.baseKind, hasTarget: page.model.baseKind === "copy" })
            implicitWidth: 0
            implicitHeight: 0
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

                    Column {
                        width: column.width
                        spacing: 12
                        Repeater {
                            model: page.model.lanes
                            DropZone {
                                id: lane
                                required property var modelData
                                objectName: "poolLane"
                                fields: modelData
                                zoneId: modelData.zoneId
                                width: column.width
                                height: laneBox.implicitHeight
                                SharedPoolLane {
                                    id: laneBox
                                    width: lane.width
                                    height: implicitHeight
                                    deviceName: lane.modelData.name
                                    platform: lane.modelData.platform
                                    local: lane.modelData.local
                                    Flow {
                                        width: parent.width
                                        spacing: 8
                                        Repeater {
                                            model: lane.modelData.cards
                                            CardSlot {}
                                        }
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
                                    fields: modelData
                                    zoneId: modelData.zoneId
                                    width: chipBox.implicitWidth
                                    height: chipBox.implicitHeight
                                    QuickReceiverChip {
                                        id: chipBox
                                        width: chip.width
                                        height: chip.height
                                        deviceName: chip.modelData.name
                                        platform: chip.modelData.platform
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
