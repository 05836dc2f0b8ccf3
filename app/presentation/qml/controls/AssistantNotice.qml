import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// A rounded message box whose colours and icon follow its level.
Rectangle {
    id: notice
    property string message
    property string level: "info"   // info, success, warning, error
    property var onClose: null

    readonly property color foreground: level === "success" ? theme.colors.success
        : level === "warning" ? theme.colors.warning
        : level === "error" ? theme.colors.onErrorContainer
        : theme.colors.onSurfaceVariant
    readonly property color background: level === "success" ? theme.colors.successSurface
        : level === "warning" ? theme.colors.warningSurface
        : level === "error" ? theme.colors.errorContainer
        : theme.colors.surfaceContainer
    readonly property string icon: level === "success" ? "\u2714"
        : level === "warning" ? "\u26A0"
        : level === "error" ? "\u2716" : "\u24D8"

    radius: 10
    color: background
    implicitHeight: row.implicitHeight + 20
    implicitWidth: 360

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 10
        spacing: 8
        Text { text: notice.icon; color: notice.foreground; font.pixelSize: 16 }
        Text {
            text: notice.message
            color: notice.foreground
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            font.family: theme.fontFamily
            font.pixelSize: 13
            textFormat: Text.PlainText
        }
        ToolButton {
            visible: notice.onClose !== null
            text: "\u2715"
            ToolTip.visible: hovered
            ToolTip.text: "关闭提示"
            onClicked: notice.onClose()
        }
    }
}
