import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import "controls"

// The sidebar of the signed-in window: the brand, the account's computers with their status
// dots, this computer's host page, file sharing and transfers, then the account and settings.
Rectangle {
    id: sidebar
    objectName: "sidebar"
    required property QtObject model

    color: theme.colors.sidebar

    // The inner edge.
    Rectangle {
        anchors.right: parent.right
        width: 1
        height: parent.height
        color: theme.colors.outlineVariant
    }

    component Dot: Rectangle {
        property string tip
        width: 6
        height: 6
        radius: 3
        HoverHandler { id: dotHover }
        ToolTip.visible: dotHover.hovered
        ToolTip.text: tip
        ToolTip.delay: 400
    }

    component Row_: AbstractButton {
        id: row
        property string iconName
        property string label
        property bool selected: false
        property Component leading: null
        property Component trailing: null
        Layout.fillWidth: true
        implicitHeight: Math.max(34, content.implicitHeight + 12)
        Accessible.role: Accessible.ListItem
        Accessible.name: label
        Accessible.selected: selected
        background: Rectangle {
            radius: 8
            color: row.selected ? theme.colors.sidebarSelected
                : row.hovered ? theme.colors.sidebarHover : "transparent"
            border.width: row.selected ? 1 : 0
            border.color: theme.colors.outlineVariant
            Behavior on color { ColorAnimation { duration: 140 } }
        }
        contentItem: RowLayout {
            id: content
            spacing: 8
            Loader {
                active: row.leading !== null
                visible: active
                sourceComponent: row.leading
                Layout.leftMargin: 4
            }
            AssistantIcon {
                Layout.leftMargin: row.leading ? 0 : 4
                name: row.iconName
                size: 16
                color: row.selected ? theme.colors.onSurface : theme.colors.onSurfaceVariant
            }
            Text {
                text: row.label
                Layout.fillWidth: true
                elide: Text.ElideRight
                maximumLineCount: 1
                font.family: theme.fontFamily
                font.pixelSize: 13
                font.weight: row.selected ? Font.DemiBold : Font.Normal
                color: theme.colors.onSurface
                textFormat: Text.PlainText
            }
            Loader {
                active: row.trailing !== null
                visible: active
                sourceComponent: row.trailing
                Layout.rightMargin: 6
            }
        }
    }

    component SectionLabel: Text {
        font.family: theme.fontFamily
        font.pixelSize: 12
        color: theme.colors.onSurfaceVariant
        textFormat: Text.PlainText
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.rightMargin: 1
        spacing: 0

        RowLayout {
            Layout.margins: 14
            spacing: 10
            AssistantBrandIcon { edge: 34 }
            Text {
                text: "Velmora助手"
                Layout.fillWidth: true
                elide: Text.ElideRight
                font.family: theme.fontFamily
                font.pixelSize: 15
                font.bold: true
                color: theme.colors.onSurface
            }
        }

        Flickable {
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentHeight: list.implicitHeight + 8
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ColumnLayout {
                id: list
                x: 10
                width: parent.width - 20
                spacing: 2

                RowLayout {
                    Layout.fillWidth: true
                    Layout.leftMargin: 4
                    SectionLabel { text: "远程设备"; Layout.fillWidth: true }
                    ToolButton {
                        objectName: "sidebarRefresh"
                        implicitWidth: 26
                        implicitHeight: 26
                        padding: 5
                        enabled: sidebar.model.canRefreshDevices
                        Accessible.name: "刷新设备"
                        ToolTip.visible: hovered
                        ToolTip.text: "刷新设备"
                        ToolTip.delay: 400
                        contentItem: AssistantIcon { name: "refresh"; size: 14; opacity: parent.enabled ? 1 : 0.4 }
                        background: Item {}
                        onClicked: sidebar.model.refreshDevices()
                    }
                }

                // The rows are rebuilt whenever the list changes: a plain column holds them, so the
                // layout around never arranges a row that is being destroyed.
                Column {
                    id: deviceColumn
                    Layout.fillWidth: true
                    spacing: 2
                    Repeater {
                    model: sidebar.model.devices
                    delegate: Row_ {
                        id: deviceRow
                        required property var modelData
                        width: deviceColumn.width
                        objectName: "deviceRow_" + modelData.key
                        iconName: modelData.icon
                        label: modelData.name
                        selected: modelData.selected
                        leading: Component {
                            Dot {
                                objectName: "deviceDot"
                                tip: deviceRow.modelData.statusText
                                color: deviceRow.modelData.status === "waiting" ? theme.colors.warning
                                    : deviceRow.modelData.status === "offline" ? theme.colors.onSurfaceVariant
                                    : theme.colors.success
                            }
                        }
                        trailing: modelData.peripheral ? peripheralDot : null
                        onClicked: sidebar.model.selectDevice(modelData.key)
                    }
                    }
                }
                Component {
                    id: peripheralDot
                    Dot { tip: "外设调用中"; color: theme.colors.primary }
                }
                Text {
                    objectName: "noDevices"
                    visible: sidebar.model.devices.length === 0
                    text: "暂无设备"
                    Layout.leftMargin: 8
                    Layout.topMargin: 4
                    Layout.bottomMargin: 4
                    font.family: theme.fontFamily
                    font.pixelSize: 12
                    color: theme.colors.onSurfaceVariant
                }

                Row_ {
                    objectName: "hostRow"
                    iconName: "shield"
                    label: "本机被控"
                    selected: sidebar.model.destination === "hostControlled"
                    trailing: sidebar.model.hostSessionDot.length > 0 ? hostDot : null
                    onClicked: sidebar.model.select("hostControlled")
                }
                Component {
                    id: hostDot
                    Dot {
                        objectName: "hostSessionDot"
                        tip: sidebar.model.hostSessionDot
                        color: tip === "被控中" ? theme.colors.success : theme.colors.warning
                    }
                }

                SectionLabel { text: "文件与传输"; Layout.leftMargin: 4; Layout.topMargin: 12; Layout.bottomMargin: 4 }

                Row_ {
                    objectName: "fileSharingRow"
                    iconName: "folderOpen"
                    label: "文件共享"
                    selected: sidebar.model.destination === "fileSharing"
                    trailing: sidebar.model.sharedFolderCount > 0 ? folderCount : null
                    onClicked: sidebar.model.select("fileSharing")
                }
                Component {
                    id: folderCount
                    Text {
                        objectName: "sharedFolderCount"
                        text: sidebar.model.sharedFolderCount
                        font.family: theme.fontFamily
                        font.pixelSize: 12
                        color: theme.colors.onSurfaceVariant
                    }
                }
                Row_ {
                    objectName: "transfersRow"
                    iconName: "upDown"
                    label: "传输活动"
                    selected: sidebar.model.destination === "transfers"
                    trailing: sidebar.model.activeTransferCount > 0 ? transferBadge : null
                    onClicked: sidebar.model.select("transfers")
                }
                Component {
                    id: transferBadge
                    Rectangle {
                        implicitWidth: Math.max(18, badgeText.implicitWidth + 10)
                        implicitHeight: 18
                        radius: 9
                        color: theme.colors.primary
                        Text {
                            id: badgeText
                            objectName: "activeTransferCount"
                            anchors.centerIn: parent
                            text: sidebar.model.activeTransferCount
                            font.family: theme.fontFamily
                            font.pixelSize: 11
                            font.bold: true
                            color: theme.colors.onPrimary
                        }
                    }
                }
            }
        }

        Rectangle { Layout.fillWidth: true; height: 1; color: theme.colors.outlineVariant }

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 10
            spacing: 4
            AbstractButton {
                id: account
                objectName: "accountButton"
                Layout.fillWidth: true
                implicitHeight: 36
                Accessible.name: "关于与账号"
                ToolTip.visible: hovered
                ToolTip.text: "关于与账号"
                ToolTip.delay: 400
                background: Rectangle {
                    radius: 8
                    color: account.hovered ? theme.colors.sidebarHover : "transparent"
                }
                contentItem: RowLayout {
                    spacing: 8
                    Item {
                        Layout.leftMargin: 4
                        implicitWidth: 20
                        implicitHeight: 20
                        AssistantIcon { anchors.fill: parent; name: "account"; size: 20 }
                        Dot {
                            objectName: "onlineDot"
                            anchors.right: parent.right
                            anchors.bottom: parent.bottom
                            tip: sidebar.model.online ? "本机在线" : "本机离线"
                            color: sidebar.model.online ? theme.colors.success : theme.colors.onSurfaceVariant
                        }
                    }
                    Text {
                        objectName: "nickname"
                        text: sidebar.model.nickname
                        Layout.fillWidth: true
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        font.family: theme.fontFamily
                        font.pixelSize: 13
                        color: theme.colors.onSurface
                        textFormat: Text.PlainText
                    }
                }
                onClicked: sidebar.model.openAccount()
            }
            ToolButton {
                id: settingsButton
                objectName: "settingsButton"
                implicitWidth: 34
                implicitHeight: 34
                padding: 8
                Accessible.name: "设置"
                ToolTip.visible: hovered
                ToolTip.text: "设置"
                ToolTip.delay: 400
                readonly property bool selected: sidebar.model.destination === "settings"
                contentItem: AssistantIcon {
                    name: "settings"
                    size: 18
                    color: settingsButton.selected ? theme.colors.primary : theme.colors.onSurfaceVariant
                }
                background: Rectangle {
                    radius: 8
                    color: settingsButton.selected ? theme.colors.sidebarSelected
                        : settingsButton.hovered ? theme.colors.sidebarHover : "transparent"
                    border.width: settingsButton.selected ? 1 : 0
                    border.color: theme.colors.outlineVariant
                }
                onClicked: sidebar.model.select("settings")
            }
        }
    }
}
