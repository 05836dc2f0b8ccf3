import QtQuick
import QtQuick.Controls.Basic
import "../controls"
import ".."

// One computer of the grid: its screen picture, its name with the saved mark and the menu, the
// wake button of an offline computer that can be woken, and the wake's last answer. A tap
// anywhere but on the menu or the wake button opens the computer. Names come from the service:
// plain text. Its inputs are the computers model's roles.
AssistantCard {
    id: tile
    objectName: "computerTile"
    // The computers model's roles.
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
    property var openAction: null
    property var wakePress: null
    property var menuAction: null

    implicitWidth: 320
    implicitHeight: column.implicitHeight + 24

    TapHandler {
        onTapped: if (tile.openAction) tile.openAction()
    }

    Column {
        id: column
        x: 12
        y: 12
        width: tile.width - 24
        spacing: 8

        DesktopScreenPreview {
            width: column.width
            height: Math.round(width * 9 / 16)
            look: ({ windows: tile.windows, unavailable: tile.unavailable, glyph: tile.glyph,
                     badgeText: tile.badgeText, badgeColor: tile.badgeColor, picture: tile.picture })
        }
        Item {
            width: column.width
            height: Math.max(nameText.implicitHeight, menuButton.implicitHeight)
            Text {
                id: nameText
                objectName: "computerName"
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - menuButton.width - (savedMark.visible ? savedMark.width + 6 : 0) - 6
                text: tile.name
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                font.family: theme.fontFamily
                font.pixelSize: 13
                font.weight: Font.DemiBold
                color: theme.colors.onSurface
            }
            AssistantIcon {
                id: savedMark
                objectName: "savedMark"
                visible: tile.saved
                x: nameText.x + Math.min(nameText.implicitWidth, nameText.width) + 6
                anchors.verticalCenter: parent.verticalCenter
                name: "bookmark"
                size: 16
                color: theme.colors.primary
                Accessible.role: Accessible.Graphic
                Accessible.name: "已保存"
                HoverHandler { id: savedHover }
                ToolTip.visible: savedHover.hovered
                ToolTip.text: "已保存"
                ToolTip.delay: 500
            }
            ComputerActionsMenu {
                id: menuButton
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                look: tile.menu
                act: tile.menuAction
            }
        }
        DesktopWakeAction {
            objectName: "computerWake"
            visible: tile.hasWake
            wake: tile.wake || ({})
            onPress: function () { if (tile.wakePress) tile.wakePress() }
        }
        Text {
            objectName: "computerWakeMessage"
            visible: text.length > 0
            width: column.width
            text: tile.wakeMessage
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.family: theme.fontFamily
            font.pixelSize: 12
            lineHeight: 1.45
            color: theme.colors.onSurfaceVariant
        }
    }
}
