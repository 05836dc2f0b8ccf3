import QtQuick
import QtQuick.Controls.Basic

// A menu entry in the theme's colours: its text, a tick when checked, a tint under the pointer.
MenuItem {
    id: entry
    height: 48
    leftPadding: 12
    rightPadding: 12
    font.family: theme.fontFamily
    font.pixelSize: 13
    indicator: Text {
        x: entry.width - width - entry.rightPadding
        anchors.verticalCenter: parent.verticalCenter
        visible: entry.checkable && entry.checked
        text: "✓"
        font: entry.font
        color: theme.colors.primary
    }
    contentItem: Text {
        objectName: "menuItemText"
        rightPadding: entry.checkable ? 20 : 0
        text: entry.text
        textFormat: Text.PlainText
        font: entry.font
        elide: Text.ElideRight
        verticalAlignment: Text.AlignVCenter
        color: entry.enabled ? theme.colors.onSurface : theme.colors.onSurfaceVariant
    }
    background: Rectangle {
        implicitWidth: 180
        x: 2
        y: 2
        width: entry.width - 4
        height: entry.height - 4
        radius: 6
        color: entry.highlighted ? theme.colors.muted : "transparent"
    }
}
