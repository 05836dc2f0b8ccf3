import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import "controls"

// Whether this computer can be controlled: the identity notice, a failed read with its retry,
// and the component's state with a fresh check.
ColumnLayout {
    id: section
    objectName: "permissionSection"
    required property QtObject model
    readonly property var p: model.permissions
    spacing: 12

    component TextAction: Button {
        id: textAction
        flat: true
        font.family: theme.fontFamily
        font.pixelSize: 13
        contentItem: Text {
            text: textAction.text
            font: textAction.font
            color: textAction.enabled ? theme.colors.primary : theme.colors.onSurfaceVariant
        }
        background: Rectangle { implicitHeight: 32; radius: 8; color: textAction.hovered && textAction.enabled ? theme.colors.sidebarHover : "transparent" }
    }
    component Line: Text {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        font.family: theme.fontFamily
        font.pixelSize: 13
        color: theme.colors.onSurface
        textFormat: Text.PlainText
    }

    Text {
        text: "权限体检"
        Layout.fillWidth: true
        font.family: theme.fontFamily
        font.pixelSize: 14
        font.weight: Font.DemiBold
        color: theme.colors.onSurface
    }
    AssistantNotice {
        objectName: "identityNotice"
        visible: section.p.identityWaiting === true
        Layout.fillWidth: true
        level: "warning"
        message: "正在等待远控设备身份同步"
    }
    RowLayout {
        objectName: "permissionFailureRow"
        visible: section.p.readFailed === true
        Layout.fillWidth: true
        spacing: 8
        Line {
            objectName: "permissionFailure"
            text: section.p.failureText || ""
            color: theme.colors.error
        }
        TextAction {
            objectName: "permissionRetry"
            text: "重试"
            onClicked: section.model.checkPermissions()
        }
    }
    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        Line {
            objectName: "permissionStatus"
            text: section.p.statusText || ""
        }
        TextAction {
            objectName: "permissionCheck"
            text: "检查"
            onClicked: section.model.checkPermissions()
        }
    }
}
