import QtQuick
import QtQuick.Controls.Basic
import "../controls"

// The ended sessions of this sign-in. It loads when it appears and again on "重试" or a pull of
// the page; only the latest load changes it. Plain positioners with widths given from above:
// its rows are made again whenever the list changes.
Item {
    id: section
    objectName: "historySection"
    required property QtObject panel
    readonly property QtObject history: panel.openHistory()
    Component.onDestruction: panel.release(history)
    readonly property string state_: history ? history.state : "empty"
    function refresh() { if (history) history.refresh() }
    implicitHeight: content.implicitHeight

    Column {
        id: content
        width: section.width
        spacing: 12

        BusyIndicator {
            objectName: "historyLoading"
            visible: section.state_ === "loading"
            running: visible
            anchors.horizontalCenter: parent.horizontalCenter
            implicitWidth: 32
            implicitHeight: 32
        }
        Column {
            objectName: "historyError"
            visible: section.state_ === "error"
            width: content.width
            spacing: 8
            HostText {
                objectName: "historyErrorText"
                width: content.width
                text: section.history ? section.history.error : ""
                horizontalAlignment: Text.AlignHCenter
                color: theme.colors.error
            }
            HostButton {
                objectName: "historyRetry"
                kind: "outlined"
                text: "重试"
                anchors.horizontalCenter: parent.horizontalCenter
                onClicked: section.refresh()
            }
        }
        AssistantEmptyState {
            objectName: "historyEmpty"
            visible: section.state_ === "empty"
            width: content.width
            height: 160
            interactive: false
            icon: "history"
            title: "暂无历史会话"
            message: "已结束的远程控制会话会显示在这里。"
        }
        Column {
            objectName: "historyRows"
            visible: section.state_ === "rows"
            width: content.width
            spacing: 12
            Repeater {
                model: section.history ? section.history.rows : []
                RemoteControlHistoryRow {
                    width: content.width
                    entry: modelData
                }
            }
        }
    }
}
