import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import "controls"

// A device's icon by its platform, then its name (two lines at most, the full name on hover).
// The name comes from another device: plain text.
RowLayout {
    id: deviceName
    property string name
    property string platform
    spacing: 8

    AssistantIcon {
        Layout.alignment: Qt.AlignTop
        name: theme.deviceIcon(deviceName.platform)
        size: 18
        color: theme.colors.onSurfaceVariant
    }
    Text {
        id: label
        objectName: "deviceNameText"
        Layout.fillWidth: true
        text: deviceName.name
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        elide: Text.ElideRight
        maximumLineCount: 2
        font.family: theme.fontFamily
        font.pixelSize: 13
        font.bold: true
        color: theme.colors.onSurface
        HoverHandler { id: nameHover }
        ToolTip.visible: nameHover.hovered && label.truncated
        ToolTip.text: deviceName.name
    }
}
