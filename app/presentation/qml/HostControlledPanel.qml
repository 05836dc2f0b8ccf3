import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import "controls"

// This computer as a remote-control host while no session is going on: the standby card with
// its readiness, then the temporary-access block.
Flickable {
    id: panel
    objectName: "hostControlledPanel"
    required property QtObject model
    readonly property var standby: model.hostStandby

    contentWidth: width
    contentHeight: column.implicitHeight + 48
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar { policy: panel.contentHeight > panel.height ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff }

    component HostCard: AssistantCard {
        default property alias content: body.data
        Layout.fillWidth: true
        implicitHeight: body.implicitHeight + 32
        ColumnLayout {
            id: body
            anchors.fill: parent
            anchors.margins: 16
            spacing: 8
        }
    }
    component Small: Text {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        font.family: theme.fontFamily
        font.pixelSize: 12
        lineHeight: 1.35
        color: theme.colors.onSurfaceVariant
        textFormat: Text.PlainText
    }

    ColumnLayout {
        id: column
        x: 24
        y: 24
        width: panel.width - 48
        spacing: 12

        HostCard {
            objectName: "standbyCard"
            visible: panel.standby.present === true
            Text {
                objectName: "standbyTitle"
                text: panel.standby.title || ""
                Layout.fillWidth: true
                elide: Text.ElideRight
                font.family: theme.fontFamily
                font.pixelSize: 16
                font.weight: Font.DemiBold
                color: theme.colors.onSurface
                textFormat: Text.PlainText
            }
            Text {
                objectName: "standbyDetail"
                text: panel.standby.detail || ""
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                font.family: theme.fontFamily
                font.pixelSize: 13
                color: theme.colors.onSurfaceVariant
                textFormat: Text.PlainText
            }
            Small {
                objectName: "standbyHint"
                visible: text.length > 0
                text: panel.standby.hint || ""
            }
            Button {
                id: openPermissions
                objectName: "standbyPermissions"
                text: "设备与权限"
                flat: true
                font.family: theme.fontFamily
                font.pixelSize: 13
                contentItem: Text { text: openPermissions.text; font: openPermissions.font; color: theme.colors.primary }
                background: Rectangle { implicitHeight: 32; radius: 8; color: openPermissions.hovered ? theme.colors.sidebarHover : "transparent" }
                onClicked: panel.model.openPermissions()
            }
        }

        // The service offers no temporary-access codes: a fixed block that calls nothing.
        HostCard {
            objectName: "inviteCard"
            RowLayout {
                Layout.fillWidth: true
                spacing: 12
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Small { text: "临时访问"; color: theme.colors.onSurface; font.weight: Font.DemiBold }
                    Small { objectName: "inviteText"; text: "当前服务暂不提供临时访问邀请码。" }
                }
                Button {
                    id: invite
                    objectName: "inviteButton"
                    text: "生成邀请码"
                    enabled: false
                    font.family: theme.fontFamily
                    font.pixelSize: 13
                    contentItem: Text { text: invite.text; font: invite.font; color: theme.colors.onSurfaceVariant; horizontalAlignment: Text.AlignHCenter }
                    background: Rectangle { implicitHeight: 32; implicitWidth: 96; radius: 8; color: "transparent"; border.width: 1; border.color: theme.colors.outlineVariant }
                }
            }
        }
    }
}
