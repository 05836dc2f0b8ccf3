import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import "controls"

// Password sign-in: phone, password, the session's message and the sign-in button.
AssistantAuthFrame {
    id: panel
    property string initialPhone
    property bool busy
    property string message
    property var onSubmit: null     // function(phone, password)
    property var onShowQr: null

    qrMode: false
    onToggleMode: busy ? null : onShowQr
    subtitle: ""

    function submit() {
        if (!busy && onSubmit) onSubmit(phoneField.text, passwordField.text)
    }

    TextField {
        id: phoneField
        objectName: "phoneField"
        Layout.fillWidth: true
        placeholderText: "手机号"
        leftPadding: 30
        enabled: !panel.busy
        inputMethodHints: Qt.ImhDialableCharactersOnly
        font.family: theme.fontFamily
        font.pixelSize: 13
        color: theme.colors.onSurface
        Component.onCompleted: text = panel.initialPhone
        onAccepted: passwordField.forceActiveFocus()
        background: Rectangle {
            radius: 8
            color: theme.colors.muted
            border.width: phoneField.activeFocus ? 1 : 0
            border.color: theme.colors.primary
        }
        Text { text: "\u260E"; x: 10; anchors.verticalCenter: parent.verticalCenter; color: theme.colors.onSurfaceVariant }
    }
    TextField {
        id: passwordField
        objectName: "passwordField"
        Layout.fillWidth: true
        placeholderText: "密码"
        leftPadding: 30
        echoMode: TextInput.Password
        passwordCharacter: "\u2022"
        enabled: !panel.busy
        font.family: theme.fontFamily
        font.pixelSize: 13
        color: theme.colors.onSurface
        onAccepted: panel.submit()
        background: Rectangle {
            radius: 8
            color: theme.colors.muted
            border.width: passwordField.activeFocus ? 1 : 0
            border.color: theme.colors.primary
        }
        Text { text: "\u26BF"; x: 10; anchors.verticalCenter: parent.verticalCenter; font.pixelSize: 12; color: theme.colors.onSurfaceVariant }
    }
    Text {
        visible: panel.message.length > 0
        text: panel.message
        objectName: "loginMessage"
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        font.family: theme.fontFamily
        font.pixelSize: 12
        color: theme.colors.secondary
        textFormat: Text.PlainText
    }
    Button {
        id: submitButton
        objectName: "loginButton"
        Layout.fillWidth: true
        Layout.topMargin: 8
        implicitHeight: 34
        enabled: !panel.busy
        onClicked: panel.submit()
        contentItem: RowLayout {
            spacing: 8
            Item { Layout.fillWidth: true }
            BusyIndicator { visible: panel.busy; running: panel.busy; implicitWidth: 20; implicitHeight: 20 }
            Text { visible: !panel.busy; text: "\u279C"; color: theme.colors.onPrimary }
            Text {
                text: panel.busy ? "正在登录..." : "登录"
                color: theme.colors.onPrimary
                font.family: theme.fontFamily
                font.pixelSize: 13
            }
            Item { Layout.fillWidth: true }
        }
        background: Rectangle {
            radius: 8
            color: theme.colors.primary
            opacity: submitButton.enabled ? 1 : 0.6
        }
    }
}
