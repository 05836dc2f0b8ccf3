import QtQuick
import QtQuick.Layouts

// Text of the host screens: names and service texts always plain.
Text {
    property string role: "body"  // "title", "body" or "small"
    Layout.fillWidth: true
    wrapMode: Text.Wrap
    textFormat: Text.PlainText
    font.family: theme.fontFamily
    font.pixelSize: role === "title" ? 16 : role === "small" ? 12 : 13
    font.weight: role === "title" ? Font.DemiBold : Font.Normal
    lineHeight: role === "small" ? 1.35 : 1.0
    color: role === "title" ? theme.colors.onSurface : theme.colors.onSurfaceVariant
}
