import QtQuick
import QtQuick.Controls.Basic

// The buttons of the host screens: "text", "outlined", "filled" or "danger" (filled in the
// error colours). None takes the keyboard focus by itself; the approving ones take none at all,
// so that a key press meant elsewhere never approves.
Button {
    id: button
    property string kind: "text"
    property color tint: theme.colors.primary
    readonly property bool filled: kind === "filled" || kind === "danger"
    readonly property color fill: kind === "danger" ? theme.colors.error : tint
    focusPolicy: Qt.TabFocus
    font.family: theme.fontFamily
    font.pixelSize: 13
    Accessible.name: text
    contentItem: Text {
        text: button.text
        font: button.font
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        color: !button.enabled ? theme.colors.onSurfaceVariant
            : button.kind === "danger" ? theme.colors.onError
            : button.filled ? theme.colors.onPrimary : button.tint
    }
    background: Rectangle {
        implicitHeight: 32
        implicitWidth: button.kind === "text" ? 0 : 72
        radius: 8
        color: button.filled ? (button.hovered ? Qt.darker(button.fill, 1.08) : button.fill)
            : button.hovered && button.enabled ? theme.colors.sidebarHover : "transparent"
        border.width: button.kind === "outlined" ? 1 : 0
        border.color: theme.colors.outline
    }
}
