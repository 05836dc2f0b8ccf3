import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import "controls"

// The root content: starts the runtime once, shows the preparing page while the session is
// restored, then the sign-in panels or the signed-in content, switching live.
Item {
    id: home
    property bool qrFlag: true   // the QR panel is the first sign-in panel a user sees

    Component.onCompleted: runtimeHandle.initialize()

    function showQrLoginAndStart() {
        qrFlag = true
        qrLogin.startFromScreen()
    }
    function showPasswordLogin() {
        qrLogin.cancelFromScreen()
        qrFlag = false
    }

    AssistantAuthFrame {
        anchors.fill: parent
        visible: !session.initialized
        title: "正在准备"
        subtitle: "正在恢复账号与共享目录…"
        BusyIndicator {
            Layout.alignment: Qt.AlignHCenter
            running: parent.visible
        }
    }

    Loader {
        anchors.fill: parent
        active: session.initialized && session.loggedIn
        focus: active
        sourceComponent: SignedInHome {}
    }

    QrLoginPanel {
        objectName: "qrLoginPanel"
        anchors.fill: parent
        visible: session.initialized && !session.loggedIn && home.qrFlag
        status: qrLogin.status
        qrPayload: qrLogin.qrPayload
        remainingLabel: qrLogin.remainingLabel
        message: qrLogin.message
        busy: qrLogin.busy
        hasSession: qrLogin.hasSession
        onStart: function () { qrLogin.startFromScreen() }
        onRefresh: function () { qrLogin.refreshFromScreen() }
        onCancel: function () { qrLogin.cancelFromScreen() }
        onShowPassword: function () { home.showPasswordLogin() }
        // Back after a sign-out: the panel starts over rather than showing the last sign-in.
        onVisibleChanged: if (visible) qrLogin.startOverFromScreen()
    }

    Loader {
        anchors.fill: parent
        active: session.initialized && !session.loggedIn && !home.qrFlag
        sourceComponent: LoginPanel {
            objectName: "loginPanel"
            initialPhone: session.lastPhone
            busy: session.busy
            message: session.statusMessage
            messageIsError: session.statusIsError
            onSubmit: function (phone, password) { session.submitLogin(phone, password) }
            onShowQr: function () { home.showQrLoginAndStart() }
        }
    }
}
