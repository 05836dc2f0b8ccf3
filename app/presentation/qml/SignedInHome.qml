import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import "controls"

// The signed-in content: the account and the sign-out action, centred, scrolling when the window
// is too small for the card.
Flickable {
    id: home
    objectName: "signedInHome"

    contentWidth: width
    contentHeight: Math.max(height, card.height + 48)
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar {
        objectName: "signedInScrollBar"
        policy: home.contentHeight > home.height ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff
    }

    AssistantCard {
        id: card
        x: Math.max(24, (home.width - width) / 2)
        y: Math.max(24, (home.height - height) / 2)
        width: Math.max(0, Math.min(home.width - 48, 420))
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
                level: session.statusIsError ? "error" : "success"
            }
            UpdatePanel { Layout.fillWidth: true }
            Button {
                objectName: "logoutButton"
                text: "退出登录"
                Layout.alignment: Qt.AlignHCenter
                enabled: !session.busy
                font.family: theme.fontFamily
                onClicked: session.requestLogout()
            }
        }
    }
}
