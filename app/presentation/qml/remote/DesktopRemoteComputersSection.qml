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
                delegate: DeviceGridPreview {
                    objectName: "computerTile_" + key
                    width: page.model.tileWidth
                    openAction: function () { page.model.open(key) }
                    wakePress: function () { page.model.wake(key) }
                    menuAction: function (action) { page.model.act(key, action) }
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
