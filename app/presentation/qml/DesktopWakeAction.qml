import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import "controls"

// The wake button of an offline computer. It holds no state: `wake` is the computer's wake state
// ({message, seconds, sending}) as the wake controller gives it, and `onPress` sends the wake.
// What it says and whether it can be pressed come from the theme's `wakeAction`.
Button {
    id: action
    property var wake: ({})
    property var onPress: null
    readonly property var look: theme.wakeAction(wake || {})

    text: look.label
    enabled: look.enabled
    font.family: theme.fontFamily
    font.pixelSize: 13
    leftPadding: 12
    rightPadding: 12
    Accessible.name: text
    contentItem: RowLayout {
        spacing: 6
        AssistantIcon {
            name: "power"
            size: 14
            color: action.enabled ? theme.colors.primary : theme.colors.onSurfaceVariant
        }
        Text {
            objectName: "wakeLabel"
            text: action.text
            font: action.font
            color: action.enabled ? theme.colors.primary : theme.colors.onSurfaceVariant
            textFormat: Text.PlainText
        }
    }
    background: Rectangle {
        implicitHeight: 34
        radius: 8
        color: action.hovered && action.enabled ? theme.colors.sidebarHover : "transparent"
        border.width: 1
        border.color: action.visualFocus ? theme.colors.primary
            : action.enabled ? theme.colors.outline : theme.colors.outlineVariant
    }
    onClicked: if (onPress) onPress()
}
