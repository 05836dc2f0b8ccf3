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
    property bool messageIsError    // a failure, not progress or success
    property var onSubmit: null     // function(phone, password)
    property var onShowQr: null

    qrMode: false
    onToggleMode: busy ? null : onShowQr
    subtitle: ""

    function submit() {
        if (!busy && onSubmit) onSubmit(phoneField.text, passwordField.text)
    }

    ColumnLayout {
        Layout.fillWidth: true
        spacing: 6
        Text {
            id: phoneLabel
            objectName: "phoneLabel"
            text: "手机号"
            font.family: theme.fontFamily
            font.pixelSize: 12
            color: phoneField.activeFocus ? theme.colors.primary : theme.colors.onSurfaceVariant
            opacity: panel.busy ? 0.6 : 1
        }
        TextField {
            id: phoneField
            objectName: "phoneField"
            Layout.fillWidth: true
            implicitHeight: 36
            leftPadding: 34
            enabled: !panel.busy
            inputMethodHints: Qt.ImhDialableCharactersOnly
            font.family: theme.fontFamily
            font.pixelSize: 13
            color: theme.colors.onSurface
            selectionColor: theme.colors.primary
            selectedTextColor: theme.colors.onPrimary
            Accessible.name: phoneLabel.text
            KeyNavigation.tab: passwordField
            Component.onCompleted: text = panel.initialPhone
            onAccepted: passwordField.forceActiveFocus()
            background: Rectangle {
                radius: 8
                color: theme.colors.muted
                border.width: phoneField.activeFocus ? 1 : 0
                border.color: theme.colors.primary
            }
            AssistantIcon {
                name: "phone"
                x: 10
                anchors.verticalCenter: parent.verticalCenter
                size: 16
                color: theme.colors.onSurfaceVariant
            }
        }
    }
    ColumnLayout {
        Layout.fillWidth: true
        spacing: 6
        Text {
            id: passwordLabel
            objectName: "passwordLabel"
            text: "密码"
            font.family: theme.fontFamily
            font.pixelSize: 12
            color: passwordField.activeFocus ? theme.colors.primary : theme.colors.onSurfaceVariant
            opacity: panel.busy ? 0.6 : 1
        }
        TextField {
            id: passwordField
            objectName: "passwordField"
            Layout.fillWidth: true
            implicitHeight: 36
            leftPadding: 34
            echoMode: TextInput.Password
            passwordCharacter: "\u2022"
            enabled: !panel.busy
            font.family: theme.fontFamily
            font.pixelSize: 13
            color: theme.colors.onSurface
            selectionColor: theme.colors.primary
            selectedTextColor: theme.colors.onPrimary
            Accessible.name: passwordLabel.text
            onAccepted: panel.submit()
            background: Rectangle {
                radius: 8
                color: theme.colors.muted
                border.width: passwordField.activeFocus ? 1 : 0
                border.color: theme.colors.primary
            }
            AssistantIcon {
                name: "lock"
                x: 10
                anchors.verticalCenter: parent.verticalCenter
                size: 16
                color: theme.colors.onSurfaceVariant
            }
        }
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
        // Failures in the error colour, as on the QR panel; progress and success stay quiet.
        color: panel.messageIsError ? theme.colors.error : theme.colors.secondary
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
            AssistantIcon { visible: !panel.busy; name: "login"; size: 16; color: theme.colors.onPrimary }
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
