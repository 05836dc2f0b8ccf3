import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// A rounded message box whose colours and icon follow its level; with a close action, a close
// button ends the row.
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
    readonly property string icon: level === "success" ? "success"
        : level === "warning" ? "warning"
        : level === "error" ? "error" : "info"

    radius: 10
    color: background
    implicitHeight: row.implicitHeight + 20
    implicitWidth: 360

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 10
        spacing: 8
        AssistantIcon {
            objectName: "noticeIcon"
            Layout.alignment: Qt.AlignTop
            Layout.topMargin: 1
            name: notice.icon
            size: 16
            // The warning triangle is amber in both themes.
            color: notice.level === "warning" ? "#F59E0B" : notice.foreground
        }
        Text {
            objectName: "noticeMessage"
            text: notice.message
            color: notice.foreground
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            font.family: theme.fontFamily
            font.pixelSize: 13
            lineHeight: 1.45
            textFormat: Text.PlainText
        }
        ToolButton {
            id: close
            objectName: "noticeClose"
            visible: notice.onClose !== null
            Layout.alignment: Qt.AlignTop
            implicitWidth: 30
            implicitHeight: 30
            padding: 7
            Accessible.name: "关闭提示"
            ToolTip.visible: hovered || visualFocus
            ToolTip.text: "关闭提示"
            ToolTip.delay: 500
            contentItem: AssistantIcon { name: "close"; size: 16; color: notice.foreground }
            background: Rectangle {
                radius: 6
                color: close.down ? Qt.rgba(0, 0, 0, 0.08) : close.hovered ? Qt.rgba(0, 0, 0, 0.04) : "transparent"
                border.width: close.visualFocus ? 1 : 0
                border.color: theme.colors.primary
            }
            onClicked: if (notice.onClose) notice.onClose()
        }
    }
}
