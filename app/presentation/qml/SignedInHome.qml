import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import "controls"

// The signed-in content: the account and the sign-out action.
Item {
    id: home
    objectName: "signedInHome"

    AssistantCard {
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 420)
        height: column.implicitHeight + 40
        ColumnLayout {
            id: column
            anchors.fill: parent
            anchors.margins: 20
            spacing: 12
            AssistantBrandIcon { edge: 64; Layout.alignment: Qt.AlignHCenter }
            Text {
                text: session.nickname
                objectName: "nickname"
                Layout.alignment: Qt.AlignHCenter
                font.family: theme.fontFamily
                font.pixelSize: 24
                font.bold: true
                color: theme.colors.onSurface
            }
            Text {
                text: session.deviceName
                Layout.alignment: Qt.AlignHCenter
                font.family: theme.fontFamily
                font.pixelSize: 12
                color: theme.colors.secondary
            }
            AssistantNotice {
                Layout.fillWidth: true
                visible: session.statusMessage.length > 0
                message: session.statusMessage
                level: "success"
            }
            UpdatePanel { Layout.fillWidth: true }
            Button {
                text: "退出登录"
                Layout.alignment: Qt.AlignHCenter
                enabled: !session.busy
                font.family: theme.fontFamily
                onClicked: session.requestLogout()
            }
        }
    }
}
