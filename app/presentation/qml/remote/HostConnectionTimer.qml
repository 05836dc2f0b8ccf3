import QtQuick
import QtQuick.Layouts

// The time since the session became active; its one-second timer lives as long as this item.
Text {
    id: timer
    objectName: "hostConnectionTimer"
    required property QtObject panel
    readonly property QtObject ticking: panel.openTimer()
    Component.onDestruction: panel.release(ticking)
    text: ticking ? ticking.text : ""
    Layout.fillWidth: true
    textFormat: Text.PlainText
    font.family: theme.fontFamily
    font.pixelSize: 22
    font.weight: Font.DemiBold
    color: theme.colors.success
}
