import QtQuick
import QtQuick.Controls.Basic
import "../controls"

// "全部设备": the account's other computers as a grid of tiles, 24 units inside the page. The
// model (DesktopRemoteComputersModel) decides the columns from the width it is given here and the
// text scale; rows are kept by the computer's key, so a refresh of the same list replaces no tile.
// Positioners, not layouts: the tiles are rebuilt while the page is resized.
Flickable {
    id: page
    objectName: "remoteComputersPage"
    required property QtObject model

    contentWidth: width
    contentHeight: column.implicitHeight + 48
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar { policy: page.contentHeight > page.height ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff }

    Binding {
        target: page.model
        property: "availableWidth"
        value: Math.max(0, page.width - 48)
    }

    Column {
        id: column
        x: 24
        y: 24
        width: Math.max(0, page.width - 48)
        spacing: 16

        AssistantNotice {
            objectName: "listErrorNotice"
            visible: page.model.listError.length > 0
            width: column.width
            level: "warning"
            message: page.model.listError
            onClose: function () { page.model.dismissError() }
        }
        Flow {
            objectName: "computerGrid"
            visible: !page.model.empty
            width: column.width
            spacing: 16
            Repeater {
                model: page.model
                // Each tile is made in the time the window leaves between frames, so that a
                // long list never blocks the UI thread; the slot holds the tile's place meanwhile.
                delegate: Item {
                    id: slot
                    required property string key
                    required property string name
                    required property bool saved
                    required property bool windows
                    required property bool unavailable
                    required property string glyph
                    required property string badgeText
                    required property color badgeColor
                    required property string picture
                    required property bool hasWake
                    required property var wake
                    required property string wakeMessage
                    required property var menu
                    width: page.model.tileWidth
                    height: tileLoader.item ? tileLoader.item.implicitHeight : Math.round((width - 24) * 9 / 16) + 62
                    Loader {
                        id: tileLoader
                        width: slot.width
                        asynchronous: true
                        sourceComponent: DeviceGridPreview {
                            objectName: "computerTile_" + slot.key
                            key: slot.key
                            name: slot.name
                            saved: slot.saved
                            windows: slot.windows
                            unavailable: slot.unavailable
                            glyph: slot.glyph
                            badgeText: slot.badgeText
                            badgeColor: slot.badgeColor
                            picture: slot.picture
                            hasWake: slot.hasWake
                            wake: slot.wake
                            wakeMessage: slot.wakeMessage
                            menu: slot.menu
                            openAction: function () { page.model.open(slot.key) }
                            wakePress: function () { page.model.wake(slot.key) }
                            menuAction: function (action) { page.model.act(slot.key, action) }
                        }
                    }
                }
            }
        }
        AssistantCard {
            objectName: "emptyCard"
            visible: page.model.empty
            width: column.width
            implicitHeight: emptyLine.implicitHeight + 24
            Flow {
                id: emptyLine
                x: 16
                y: 12
                width: parent.width - 32
                spacing: 8
                Text {
                    objectName: "emptyText"
                    height: refreshButton.implicitHeight
                    verticalAlignment: Text.AlignVCenter
                    text: "暂无可连接的在线电脑"
                    font.family: theme.fontFamily
                    font.pixelSize: 13
                    color: theme.colors.onSurface
                }
                Item { width: Math.max(0, emptyLine.width - x - refreshButton.implicitWidth - 8); height: 1 }
                Button {
                    id: refreshButton
                    objectName: "emptyRefresh"
                    text: "刷新设备"
                    flat: true
                    enabled: page.model.canRefresh
                    font.family: theme.fontFamily
                    font.pixelSize: 13
                    leftPadding: 8
                    rightPadding: 8
                    contentItem: Row {
                        spacing: 6
                        AssistantIcon {
                            anchors.verticalCenter: parent.verticalCenter
                            name: "refresh"
                            size: 14
                            color: theme.colors.primary
                            opacity: refreshButton.enabled ? 1 : 0.4
                        }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: refreshButton.text
                            font: refreshButton.font
                            color: refreshButton.enabled ? theme.colors.primary : theme.colors.onSurfaceVariant
                        }
                    }
                    background: Rectangle {
                        implicitHeight: 30
                        radius: 6
                        color: refreshButton.hovered ? theme.colors.sidebarHover : "transparent"
                    }
                    onClicked: page.model.refresh()
                }
            }
        }
    }
}
