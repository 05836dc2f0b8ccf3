import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import "controls"

// "传输活动": the filter and the history's clear, the queue strip, then every transfer as a
// card; the whole page scrolls. A failed reveal shows a notice at the bottom for a while.
Item {
    id: panel
    objectName: "transferActivity"
    required property QtObject activity

    Flickable {
        id: scroller
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 48
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            x: 24
            y: 16
            width: panel.width - 48
            spacing: 12

            // Wraps when narrow; the filter and the clear button are pushed apart.
            Flow {
                id: header
                Layout.fillWidth: true
                spacing: 8
                AssistantSegmentedControl {
                    id: filters
                    objectName: "transferFilter"
                    width: Math.min(naturalWidth, header.width)
                    entries: panel.activity.filters
                    current: panel.activity.filter
                    onChange: function (value) { panel.activity.setFilter(value) }
                }
                Item {
                    width: Math.max(0, header.width - filters.width - clear.width - 2 * header.spacing)
                    height: 1
                }
                TextAction {
                    id: clear
                    objectName: "transferClear"
                    text: "清理记录"
                    enabled: panel.activity.canClear
                    onClicked: clearDialog.open()
                }
            }

            AssistantCard {
                objectName: "transferQueue"
                visible: panel.activity.queue.visible
                Layout.fillWidth: true
                implicitHeight: queueColumn.implicitHeight + 20
                color: theme.colors.surfaceContainerHighest
                ColumnLayout {
                    id: queueColumn
                    x: 14
                    y: 10
                    width: parent.width - 28
                    spacing: 2
                    RowLayout {
                        Layout.fillWidth: true
                        Text {
                            objectName: "transferQueueHeader"
                            Layout.fillWidth: true
                            text: panel.activity.queue.header || ""
                            textFormat: Text.PlainText
                            font.family: theme.fontFamily
                            font.pixelSize: 13
                            font.weight: Font.DemiBold
                            color: theme.colors.onSurface
                        }
                        TextAction {
                            objectName: "transferQueueCancelAll"
                            text: "取消全部排队"
                            onClicked: panel.activity.cancelQueued()
                        }
                    }
                    Repeater {
                        model: panel.activity.queue.batches || []
                        delegate: RowLayout {
                            required property var modelData
                            required property int index
                            Layout.fillWidth: true
                            Text {
                                Layout.fillWidth: true
                                text: modelData
                                textFormat: Text.PlainText
                                elide: Text.ElideRight
                                maximumLineCount: 1
                                font.family: theme.fontFamily
                                font.pixelSize: 12
                                color: theme.colors.onSurfaceVariant
                            }
                            TextAction {
                                text: "取消批次"
                                onClicked: panel.activity.cancelBatch(index)
                            }
                        }
                    }
                }
            }

            Text {
                objectName: "noTransfers"
                visible: panel.activity.items.length === 0
                text: "暂无传输"
                font.family: theme.fontFamily
                font.pixelSize: 13
                color: theme.colors.onSurfaceVariant
            }

            Repeater {
                model: panel.activity.items
                delegate: AssistantCard {
                    required property var modelData
                    required property int index
                    objectName: "transferCard" + index
                    Layout.fillWidth: true
                    implicitHeight: transferRow.implicitHeight + 28
                    TransferActivityRow {
                        id: transferRow
                        x: 16
                        y: 14
                        width: parent.width - 32
                        entry: modelData
                        revealLabel: panel.activity.revealLabel
                        onCancel: modelData.active ? function () { panel.activity.cancel(modelData.id) } : null
                        onRetry: modelData.canRetry ? function () { panel.activity.retry(modelData.id) } : null
                        onReveal: modelData.canReveal ? function () { panel.activity.reveal(modelData.id) } : null
                    }
                }
            }
        }
    }

    AssistantCard {
        objectName: "transferNotice"
        visible: panel.activity.notice.length > 0
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 16
        width: Math.min(parent.width - 32, 480)
        height: noticeText.implicitHeight + 20
        color: theme.colors.surfaceContainerHighest
        Text {
            id: noticeText
            x: 14
            y: 10
            width: parent.width - 28
            text: panel.activity.notice
            wrapMode: Text.Wrap
            font.family: theme.fontFamily
            font.pixelSize: 13
            color: theme.colors.onSurface
        }
    }

    Dialog {
        Component.onCompleted: theme.paint(this)  // no palette reaches a popup from its page
        id: clearDialog
        objectName: "transferClearDialog"
        anchors.centerIn: parent
        modal: true
        width: 340
        padding: 20
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        background: Rectangle {
            radius: 14
            color: theme.colors.surface
            border.width: 1
            border.color: theme.colors.outlineVariant
        }
        header: Text {
            text: "清理历史记录？"
            leftPadding: 20
            topPadding: 20
            font.family: theme.fontFamily
            font.pixelSize: 16
            font.weight: Font.DemiBold
            color: theme.colors.onSurface
        }
        contentItem: Text {
            text: "进行中的传输会继续。"
            wrapMode: Text.Wrap
            font.family: theme.fontFamily
            font.pixelSize: 13
            color: theme.colors.onSurfaceVariant
        }
        footer: RowLayout {
            spacing: 8
            Item { Layout.fillWidth: true }
            Button {
                objectName: "transferClearCancel"
                text: "取消"
                Layout.bottomMargin: 16
                font.family: theme.fontFamily
                onClicked: clearDialog.reject()
            }
            Button {
                id: confirm
                objectName: "transferClearConfirm"
                text: "清理"
                Layout.rightMargin: 16
                Layout.bottomMargin: 16
                font.family: theme.fontFamily
                contentItem: Text { text: confirm.text; font: confirm.font; color: theme.colors.onPrimary; horizontalAlignment: Text.AlignHCenter }
                background: Rectangle { implicitHeight: 32; implicitWidth: 72; radius: 8; color: theme.colors.primary }
                onClicked: clearDialog.accept()
            }
        }
        // Only while the panel is still shown: a closed panel takes its dialog with it.
        onAccepted: panel.activity.clearHistory()
    }

    component TextAction: Button {
        id: action
        flat: true
        font.family: theme.fontFamily
        font.pixelSize: 13
        leftPadding: 8
        rightPadding: 8
        contentItem: Text {
            text: action.text
            font: action.font
            color: action.enabled ? theme.colors.primary : theme.colors.onSurfaceVariant
        }
        background: Rectangle { radius: 6; color: action.hovered ? theme.colors.sidebarHover : "transparent" }
    }
}
