import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import "../controls"

// The ended sessions of this sign-in. It loads when it appears and again on "重试" or a pull of
// the page; only the latest load changes it.
ColumnLayout {
    id: section
    objectName: "historySection"
    required property QtObject panel
    readonly property QtObject history: panel.openHistory()
    Component.onDestruction: panel.release(history)
    readonly property string state_: history ? history.state : "empty"
    function refresh() { if (history) history.refresh() }
    spacing: 12

    BusyIndicator {
        objectName: "historyLoading"
        visible: section.state_ === "loading"
        running: visible
        Layout.alignment: Qt.AlignHCenter
        implicitWidth: 32
        implicitHeight: 32
    }
    ColumnLayout {
        objectName: "historyError"
        visible: section.state_ === "error"
        Layout.fillWidth: true
        spacing: 8
        HostText {
            objectName: "historyErrorText"
            text: section.history ? section.history.error : ""
            horizontalAlignment: Text.AlignHCenter
            color: theme.colors.error
        }
        HostButton {
            objectName: "historyRetry"
            kind: "outlined"
            text: "重试"
            Layout.alignment: Qt.AlignHCenter
            onClicked: section.refresh()
        }
    }
    AssistantEmptyState {
        objectName: "historyEmpty"
        visible: section.state_ === "empty"
        Layout.fillWidth: true
        Layout.preferredHeight: 160
        interactive: false
        icon: "history"
        title: "暂无历史会话"
        message: "已结束的远程控制会话会显示在这里。"
    }
    // A plain column: its rows are made again whenever the list changes.
    Column {
        objectName: "historyRows"
        visible: section.state_ === "rows"
        Layout.fillWidth: true
        spacing: 12
        Repeater {
            model: section.history ? section.history.rows : []
            RemoteControlHistoryRow {
                width: parent ? parent.width : 0
                entry: modelData
            }
        }
    }
}
