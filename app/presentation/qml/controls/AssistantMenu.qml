import QtQuick
import QtQuick.Controls.Basic

// A menu drawn with the theme's colours in both themes; its entries are AssistantMenuItems.
Menu {
    id: menu
    Component.onCompleted: theme.paint(this)  // no palette reaches a popup from its page
    topPadding: 4
    bottomPadding: 4
    background: Rectangle {
        objectName: "menuBackground"
        implicitWidth: 180
        radius: 8
        color: theme.colors.surface
        border.width: 1
        border.color: theme.colors.outlineVariant
    }
}
