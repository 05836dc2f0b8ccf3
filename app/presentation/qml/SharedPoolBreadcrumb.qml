import QtQuick
import QtQuick.Controls.Basic
import "controls"

// "文件共享", then each open folder; the open folder's own button is disabled. Scrolls
// sideways when it does not fit. Folder names come from other devices: plain text.
Flickable {
    id: crumbs
    property var entries: []   // [{label, depth, enabled}]
    signal goTo(int depth)

    implicitHeight: 30
    contentWidth: row.implicitWidth
    contentHeight: height
    flickableDirection: Flickable.HorizontalFlick
    boundsBehavior: Flickable.StopAtBounds
    clip: true

    Row {
        id: row
        height: crumbs.height
        spacing: 2
        Repeater {
            model: crumbs.entries
            delegate: Row {
                required property var modelData
                required property int index
                height: row.height
                spacing: 2
                AssistantIcon {
                    visible: index > 0
                    anchors.verticalCenter: parent.verticalCenter
                    name: "chevronRight"
                    size: 14
                }
                Button {
                    objectName: "crumb" + index
                    anchors.verticalCenter: parent.verticalCenter
                    height: 30
                    flat: true
                    enabled: modelData.enabled
                    text: modelData.label
                    onClicked: crumbs.goTo(modelData.depth)
                    contentItem: Text {
                        text: parent.text
                        textFormat: Text.PlainText
                        font.family: theme.fontFamily
                        font.pixelSize: 13
                        color: parent.enabled ? theme.colors.secondary : theme.colors.onSurface
                        verticalAlignment: Text.AlignVCenter
                    }
                    background: Rectangle {
                        radius: 6
                        color: parent.hovered && parent.enabled ? theme.colors.muted : "transparent"
                    }
                }
            }
        }
    }
}
