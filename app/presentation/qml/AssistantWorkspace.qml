import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import "controls"
import "remote"

// The signed-in window: the sidebar, then the framed page of the current destination, which
// holds the keyboard focus for the shortcuts; the received-file notices at the bottom; and the
// sign-out confirmation.
FocusScope {
    id: workspace
    objectName: "workspace"
    required property QtObject model
    // The desktop's text scale, where the app runs with its settings.
    property real textScale: typeof desktopSettings !== "undefined" && desktopSettings ? desktopSettings.textScale : 1.0

    readonly property int sidebarWidth: width >= 800 ? 220 : 176

    function confirmLogout() { logoutDialog.open() }

    focus: true
    Component.onCompleted: pageFocus.forceActiveFocus()
    // A popup that closes (a menu by Escape, a click outside or a choice; a dialog) hands the
    // focus to the window's content item, outside the workspace: take it back, or the shortcuts
    // stop working.
    function reclaimFocus() {
        const w = workspace.Window.window
        if (w && workspace.visible && w.activeFocusItem === w.contentItem) pageFocus.forceActiveFocus()
    }
    Connections {
        target: workspace.Window.window
        function onActiveFocusItemChanged() { Qt.callLater(workspace.reclaimFocus) }
    }
    // Key presses no inner control took, from anywhere in the workspace.
    Keys.onPressed: function (event) {
        event.accepted = workspace.model.handleShortcut(event.key, event.modifiers, event.isAutoRepeat)
    }

    AssistantSidebar {
        id: sidebar
        model: workspace.model
        width: workspace.sidebarWidth
        height: parent.height
    }

    Rectangle {
        id: pageArea
        x: sidebar.width
        width: parent.width - sidebar.width
        height: parent.height
        color: theme.colors.canvas

        FocusScope {
            id: pageFocus
            objectName: "pageFocus"
            anchors.fill: parent
            focus: true

            ColumnLayout {
                anchors.fill: parent
                spacing: 0

                RowLayout {
                    objectName: "titleRow"
                    Layout.fillWidth: true
                    Layout.leftMargin: 24
                    Layout.rightMargin: 16
                    Layout.topMargin: 14
                    Layout.bottomMargin: 4
                    spacing: 8
                    AssistantIcon {
                        objectName: "titleIcon"
                        visible: workspace.model.titleIcon.length > 0
                        name: workspace.model.titleIcon
                        size: 20
                        color: theme.colors.onSurface
                    }
                    Text {
                        objectName: "pageTitle"
                        text: workspace.model.title
                        Layout.fillWidth: true
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        font.family: theme.fontFamily
                        font.pixelSize: 18
                        font.weight: Font.DemiBold
                        color: theme.colors.onSurface
                        textFormat: Text.PlainText
                    }
                    // This computer as a remote-control host, at a glance.
                    Button {
                        id: hostChip
                        objectName: "hostStatusChip"
                        readonly property var h: workspace.model.hostStatus
                        readonly property bool ready: h.ready === true
                        visible: h.present === true
                        text: h.label || ""
                        implicitHeight: Math.max(30, implicitContentHeight + topPadding + bottomPadding)
                        leftPadding: 12
                        rightPadding: 12
                        topPadding: 5
                        bottomPadding: 5
                        font.family: theme.fontFamily
                        font.pixelSize: 12
                        Accessible.name: text
                        contentItem: Row {
                            spacing: 6
                            Rectangle {
                                objectName: "hostStatusDot"
                                width: 6
                                height: 6
                                radius: 3
                                anchors.verticalCenter: parent.verticalCenter
                                color: hostChip.ready ? theme.colors.success : theme.colors.warning
                            }
                            Text {
                                text: hostChip.text
                                font: hostChip.font
                                color: hostChip.ready ? theme.colors.success : theme.colors.warning
                                textFormat: Text.PlainText
                            }
                        }
                        background: Rectangle {
                            radius: height / 2
                            color: hostChip.ready ? theme.colors.successSurface : theme.colors.warningSurface
                            opacity: hostChip.hovered ? 0.85 : 1.0
                        }
                        onClicked: workspace.model.pressHostStatus()
                    }
                    ToolButton {
                        id: toggle
                        objectName: "pageToggle"
                        readonly property bool onGrid: workspace.model.destination === "remoteControl"
                        implicitWidth: 34
                        implicitHeight: 34
                        padding: 8
                        Accessible.name: onGrid ? "返回设备舞台" : "全部设备网格"
                        ToolTip.visible: hovered
                        ToolTip.text: onGrid ? "返回设备舞台" : "全部设备网格"
                        ToolTip.delay: 400
                        contentItem: AssistantIcon { name: toggle.onGrid ? "agenda" : "grid"; size: 18 }
                        background: Rectangle { radius: 8; color: toggle.hovered ? theme.colors.sidebarHover : "transparent" }
                        onClicked: workspace.model.select(onGrid ? "overview" : "remoteControl")
                    }
                }

                // While a session needs the user, above every page but the host page.
                RemoteControlApprovalSection {
                    look: workspace.model.hostStrip
                    visible: look.visible === true
                    Layout.fillWidth: true
                    onView: workspace.model.select("hostControlled")
                    onApprove: workspace.model.approveHost()
                    onDeny: workspace.model.denyHost()
                    onStop: workspace.model.stopHost()
                }

                Loader {
                    id: page
                    objectName: "page"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    // Pages whose controllers are not part of this build show nothing.
                    sourceComponent: workspace.model.destination === "overview" ? overviewPage
                        : workspace.model.destination === "settings" ? settingsPage
                        : workspace.model.destination === "hostControlled" ? hostPage
                        : workspace.model.destination === "transfers" ? transfersPage
                        : workspace.model.destination === "remoteControl" ? computersPage
                        : workspace.model.destination === "fileSharing" && workspace.model.hasSharedPool ? sharedPoolPage
                        : emptyPage
                }
            }
        }
    }

    Component {
        id: overviewPage
        OverviewPanel { model: workspace.model; textScale: workspace.textScale; computers: workspace.model.computers }
    }
    Component {
        id: settingsPage
        SettingsPanel {
            model: workspace.model
            remotePreferences: workspace.model.remotePreferences
            previewCache: workspace.model.previewCache
            onSignOut: function () { workspace.confirmLogout() }
        }
    }
    Component {
        id: computersPage
        DesktopRemoteComputersSection { model: workspace.model.computers }
    }
    Binding { target: workspace.model.computers; property: "textScale"; value: workspace.textScale }
    Component {
        id: hostPage
        HostControlledPanel {
            model: workspace.model
            animate: typeof desktopSettings === "undefined" || !desktopSettings || desktopSettings.animationsEnabled
        }
    }
    Component {
        id: transfersPage
        TransferActivityPanel { activity: workspace.model.transferActivity }
    }
    Component {
        id: sharedPoolPage
        // The page's model lives exactly as long as the page.
        Item {
            id: poolHolder
            readonly property QtObject poolModel: workspace.model.openSharedPool()
            Component.onDestruction: workspace.model.closeSharedPool(poolModel)
            SharedPoolPage { anchors.fill: parent; model: poolHolder.poolModel }
        }
    }
    Component {
        id: emptyPage
        Item { objectName: "emptyPage" }
    }

    // The strip's failed disconnect, then the pages' own short messages.
    HostSnackBar {
        message: workspace.model.hostStopAction.snack.length > 0 ? workspace.model.hostStopAction.snack
                                                                  : workspace.model.snack
        anchors.horizontalCenter: pageArea.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 16
    }

    // One received file at a time; the next shows once this one is dismissed.
    AssistantCard {
        id: receipt
        objectName: "receiptNotice"
        visible: workspace.model.receiptNotice.length > 0
        anchors.horizontalCenter: pageArea.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 16
        width: Math.min(pageArea.width - 32, 520)
        height: receiptRow.implicitHeight + 20
        color: theme.colors.surfaceContainerHighest
        RowLayout {
            id: receiptRow
            anchors.fill: parent
            anchors.margins: 10
            spacing: 8
            Text {
                objectName: "receiptText"
                text: workspace.model.receiptNotice
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                font.family: theme.fontFamily
                font.pixelSize: 13
                color: theme.colors.onSurface
                textFormat: Text.PlainText
            }
            Button {
                id: reveal
                objectName: "receiptReveal"
                text: "打开所在位置"
                flat: true
                font.family: theme.fontFamily
                font.pixelSize: 13
                contentItem: Text { text: reveal.text; font: reveal.font; color: theme.colors.primary }
                background: Item {}
                onClicked: workspace.model.revealReceipt()
            }
            ToolButton {
                objectName: "receiptClose"
                implicitWidth: 28
                implicitHeight: 28
                padding: 7
                Accessible.name: "关闭提示"
                contentItem: AssistantIcon { name: "close"; size: 14 }
                background: Item {}
                onClicked: workspace.model.dismissReceipt()
            }
        }
    }

    Dialog {
        Component.onCompleted: theme.paint(this)  // no palette reaches a popup from its page
        id: logoutDialog
        objectName: "logoutDialog"
        anchors.centerIn: parent
        modal: true
        width: 360
        padding: 20
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        background: Rectangle {
            radius: 14
            color: theme.colors.surface
            border.width: 1
            border.color: theme.colors.outlineVariant
        }
        header: Text {
            text: "退出当前账号？"
            leftPadding: 20
            topPadding: 20
            font.family: theme.fontFamily
            font.pixelSize: 16
            font.weight: Font.DemiBold
            color: theme.colors.onSurface
        }
        contentItem: Text {
            text: "共享和正在进行的传输会停止。下次使用需要重新登录。"
            wrapMode: Text.Wrap
            font.family: theme.fontFamily
            font.pixelSize: 13
            color: theme.colors.onSurfaceVariant
        }
        footer: RowLayout {
            spacing: 8
            Item { Layout.fillWidth: true }
            Button {
                id: cancelButton
                objectName: "logoutCancel"
                text: "取消"
                Layout.bottomMargin: 16
                font.family: theme.fontFamily
                onClicked: logoutDialog.reject()
            }
            Button {
                id: confirmButton
                objectName: "logoutConfirm"
                text: "退出登录"
                Layout.rightMargin: 16
                Layout.bottomMargin: 16
                font.family: theme.fontFamily
                contentItem: Text { text: confirmButton.text; font: confirmButton.font; color: theme.colors.onError; horizontalAlignment: Text.AlignHCenter }
                background: Rectangle { implicitHeight: 32; implicitWidth: 88; radius: 8; color: theme.colors.error }
                onClicked: logoutDialog.accept()
            }
        }
        onAccepted: workspace.model.logout()
    }
}
