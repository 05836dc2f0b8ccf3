import QtQuick
import QtQuick.Layouts

// The band above every workspace page but the host page while a session needs the user: the
// session in one line, "查看", and "拒绝" with "允许" or the disconnect.
Rectangle {
    id: strip
    objectName: "approvalStrip"
    property var look: ({})
    readonly property bool green: look.green === true
    signal view()
    signal approve()
    signal deny()
    signal stop()

    implicitHeight: row.implicitHeight + 12
    color: green ? theme.colors.successSurface : theme.colors.warningSurface

    RowLayout {
        id: row
        x: 24
        width: parent.width - 40
        anchors.verticalCenter: parent.verticalCenter
        spacing: 4
        Rectangle {
            width: 8
            height: 8
            radius: 4
            color: strip.green ? theme.colors.success : theme.colors.warning
        }
        Text {
            objectName: "approvalDetail"
            text: strip.look.detail || ""
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            Layout.fillWidth: true
            Layout.leftMargin: 6
            elide: Text.ElideRight
            maximumLineCount: 1
            textFormat: Text.PlainText
            font.family: theme.fontFamily
            font.pixelSize: 13
            color: theme.colors.onSurface
        }
        HostButton {
            objectName: "approvalView"
            text: "查看"
            focusPolicy: Qt.NoFocus
            tint: theme.colors.onSurface
            onClicked: strip.view()
        }
        HostButton {
            objectName: "approvalDeny"
            visible: strip.look.approval === true
            text: "拒绝"
            focusPolicy: Qt.NoFocus
            tint: theme.colors.onSurface
            onClicked: strip.deny()
        }
        HostButton {
            objectName: "approvalAllow"
            visible: strip.look.approval === true
            kind: "filled"
            text: "允许"
            focusPolicy: Qt.NoFocus
            onClicked: strip.approve()
        }
        HostButton {
            objectName: "approvalStop"
            visible: (strip.look.stopLabel || "").length > 0
            text: strip.look.stopLabel || ""
            focusPolicy: Qt.NoFocus
            tint: strip.green ? theme.colors.success : theme.colors.onSurface
            onClicked: strip.stop()
        }
    }
}
