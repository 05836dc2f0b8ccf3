import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import "controls"
import "remote"

// This computer as a remote-control host: the request with its approval, the start or stop
// under way, the active session with its timer, or, with nothing going on, the standby card,
// the temporary-access block and the ended sessions.
Item {
    id: hostPanel
    objectName: "hostControlledPanel"
    required property QtObject model
    // Whether the activity dot may pulse (animations allowed on this desktop).
    property bool animate: true
    // The page's model lives exactly as long as the page.
    readonly property QtObject page: model.openHostPanel()
    Component.onDestruction: model.closeHostPanel(page)
    readonly property string card: page ? page.card : "standby"

    Flickable {
        id: scroller
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 48
        clip: true
        // A pull past the top reloads the history.
        boundsBehavior: Flickable.DragOverBounds
        onDragEnded: if (contentY < -64 && cards.item && cards.item.refreshHistory) cards.item.refreshHistory()
        ScrollBar.vertical: ScrollBar { policy: scroller.contentHeight > scroller.height ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff }

        Column {
            id: column
            x: 24
            y: 24
            width: scroller.width - 48
            spacing: 12
            Loader {
                id: cards
                objectName: "hostCards"
                width: parent.width
                sourceComponent: hostPanel.card === "active" ? activeCard
                    : hostPanel.card === "request" ? requestCard
                    : standbyCards
            }
        }
    }

    HostSnackBar {
        message: hostPanel.page ? hostPanel.page.stopAction.snack : ""
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 16
    }

    Component {
        id: activeCard
        HostActiveCard {
            panel: hostPanel.page
            active: hostPanel.page.active
            animate: hostPanel.animate
            onStop: hostPanel.page.stop()
            onOpenSharing: hostPanel.model.select("fileSharing")
            onOpenPermissions: hostPanel.model.openPermissions()
        }
    }
    Component {
        id: requestCard
        HostRequestCard {
            request: hostPanel.page.request
            onApprove: hostPanel.page.approve()
            onDeny: hostPanel.page.deny()
            onStop: hostPanel.page.stop()
        }
    }
    // Made again at each return, so the history loads afresh.
    Component {
        id: standbyCards
        Column {
            id: standby
            readonly property var s: hostPanel.page.standby
            function refreshHistory() { history.refresh() }
            spacing: 12
            HostCard {
                objectName: "standbyCard"
                width: parent.width
                HostText {
                    objectName: "standbyTitle"
                    role: "title"
                    text: standby.s.title || ""
                    elide: Text.ElideRight
                    wrapMode: Text.NoWrap
                }
                HostText {
                    objectName: "standbyDetail"
                    text: standby.s.detail || ""
                }
                HostText {
                    objectName: "standbyHint"
                    role: "small"
                    visible: text.length > 0
                    text: standby.s.hint || ""
                }
                Row {
                    spacing: 4
                    HostButton {
                        objectName: "standbyClearFailure"
                        visible: standby.s.clearFailure === true
                        text: "清除失败提示"
                        onClicked: hostPanel.page.clearFailure()
                    }
                    HostButton {
                        objectName: "standbyPermissions"
                        text: "设备与权限"
                        onClicked: hostPanel.model.openPermissions()
                    }
                }
            }
            // The service offers no temporary-access codes: a fixed block that calls nothing.
            HostCard {
                objectName: "inviteCard"
                width: parent.width
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 12
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        HostText { role: "small"; text: "临时访问"; color: theme.colors.onSurface; font.weight: Font.DemiBold }
                        HostText { objectName: "inviteText"; role: "small"; text: "当前服务暂不提供临时访问邀请码。" }
                    }
                    HostButton {
                        objectName: "inviteButton"
                        kind: "outlined"
                        text: "生成邀请码"
                        enabled: false
                    }
                }
            }
            HostCard {
                objectName: "historyCard"
                width: parent.width
                spacing: 4
                HostText { role: "title"; text: "历史被控记录"; font.pixelSize: 14 }
                HostText { role: "small"; text: "仅显示本次登录的记录"; Layout.bottomMargin: 8 }
                RemoteControlHistorySection {
                    id: history
                    Layout.fillWidth: true
                    panel: hostPanel.page
                }
            }
        }
    }
}
