import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velmora 1.0
import "controls"

// QR sign-in: the code with its countdown, the hint for each status and the actions.
AssistantAuthFrame {
    id: panel
    property string status: "idle"
    property string qrPayload
    property string remainingLabel
    property string message
    property bool busy
    property bool hasSession
    property var onStart: null
    property var onRefresh: null
    property var onCancel: null
    property var onShowPassword: null

    readonly property bool canShowCode: ["cancelled", "expired", "failed", "success"].indexOf(status) < 0
    readonly property bool codeShown: canShowCode && qrPayload.length > 0
    readonly property string statusLabel: status === "pending"
        ? "请扫码，二维码 " + remainingLabel + " 后过期"
        : status === "scanned" ? "已扫码，等待手机确认"
        : (status === "confirmed" || status === "exchanging") ? "已确认，正在登录..." : ""

    qrMode: true
    onToggleMode: busy ? null : onShowPassword
    subtitle: (status === "scanned" || status === "confirmed" || status === "exchanging")
        ? "请在手机上确认登录"
        : status === "success" ? "登录成功，正在进入电脑助手"
        : status === "expired" ? "二维码已过期，请刷新后重新扫码"
        : status === "failed" ? "二维码暂时不可用，请刷新后重试"
        : "使用手机Velmora App 扫描二维码登录"

    Item {
      Layout.fillWidth: true
      implicitHeight: 208
      Rectangle {
        anchors.horizontalCenter: parent.horizontalCenter
        width: 208
        height: 208
        radius: 14
        color: panel.codeShown ? "white" : theme.colors.muted
        QrCode {
            objectName: "qrCode"
            anchors.centerIn: parent
            width: 184
            height: 184
            visible: panel.codeShown
            payload: panel.codeShown ? panel.qrPayload : ""
            quietZone: 10
            Accessible.name: "qr code"
        }
        BusyIndicator {
            anchors.centerIn: parent
            visible: !panel.codeShown && panel.busy
            running: visible
        }
        AssistantIcon {
            objectName: "qrPlaceholder"
            anchors.centerIn: parent
            visible: !panel.codeShown && !panel.busy
            name: "qr"
            size: 48
            strokeWidth: 1.5
            color: theme.colors.onSurfaceVariant
        }
      }
    }
    Text {
        visible: panel.codeShown
        objectName: "qrStatusLabel"
        text: panel.statusLabel
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        font.family: theme.fontFamily
        font.pixelSize: 12
        color: theme.colors.secondary
    }
    Text {
        visible: panel.message.length > 0
        objectName: "qrMessage"
        text: panel.message
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        font.family: theme.fontFamily
        font.pixelSize: 12
        color: theme.colors.error
        textFormat: Text.PlainText
    }
    Button {
        id: mainButton
        objectName: "qrMainButton"
        visible: !panel.codeShown
        Layout.alignment: Qt.AlignHCenter
        Layout.preferredWidth: 160
        implicitHeight: 34
        enabled: !panel.busy
        readonly property bool startsNew: !panel.hasSession || panel.status === "success" || panel.status === "cancelled"
        text: panel.busy ? "正在生成…" : startsNew ? "生成二维码" : "刷新二维码"
        onClicked: startsNew ? (panel.onStart && panel.onStart()) : (panel.onRefresh && panel.onRefresh())
        contentItem: Text {
            text: mainButton.text
            color: theme.colors.onPrimary
            font.family: theme.fontFamily
            font.pixelSize: 13
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            leftPadding: 16
            rightPadding: 16
        }
        background: Rectangle { radius: 8; color: theme.colors.primary; opacity: mainButton.enabled ? 1 : 0.6 }
    }
    RowLayout {
        visible: panel.codeShown
        Layout.fillWidth: true
        spacing: 8
        Item { Layout.fillWidth: true }
        Button {
            text: "刷新二维码"
            flat: true
            enabled: !panel.busy
            font.family: theme.fontFamily
            onClicked: panel.onRefresh && panel.onRefresh()
        }
        Button {
            text: "取消扫码"
            flat: true
            enabled: !panel.busy
            font.family: theme.fontFamily
            onClicked: panel.onCancel && panel.onCancel()
        }
        Item { Layout.fillWidth: true }
    }
}
