import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import "controls"

// One transfer: direction, name, status line, then progress and size (running) or its outcome
// (finished), the reveal and retry buttons, and cancel or the outcome's icon at the end. Every
// text from another device is plain text.
RowLayout {
    id: row
    required property var entry
    property var onCancel: null
    property var onRetry: null
    property var onReveal: null
    property string revealLabel: "在文件管理器中显示"

    readonly property color statusColor: theme.colors[entry.statusColor]
    spacing: 12

    AssistantIcon {
        Layout.alignment: Qt.AlignTop
        Layout.topMargin: 2
        name: row.entry.incoming ? "arrowDown" : "arrowUp"
        size: 20
        color: theme.colors.primary
    }

    ColumnLayout {
        Layout.fillWidth: true
        spacing: 4
        Text {
            objectName: "transferTitle"
            Layout.fillWidth: true
            text: row.entry.title
            textFormat: Text.PlainText
            elide: Text.ElideRight
            maximumLineCount: 1
            font.family: theme.fontFamily
            font.pixelSize: 14
            font.weight: Font.DemiBold
            color: theme.colors.onSurface
        }
        Text {
            objectName: "transferStatus"
            Layout.fillWidth: true
            text: row.entry.statusLine
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            Accessible.name: row.entry.statusAccessible
            font.family: theme.fontFamily
            font.pixelSize: 12
            color: row.statusColor
        }
        Text {
            objectName: "transferFallback"
            Layout.fillWidth: true
            visible: row.entry.fallbackLine.length > 0
            text: row.entry.fallbackLine
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.family: theme.fontFamily
            font.pixelSize: 12
            color: theme.colors.onSurfaceVariant
        }
        Text {
            objectName: "transferOutcome"
            Layout.fillWidth: true
            visible: !row.entry.active
            text: row.entry.outcomeLine
            textFormat: Text.PlainText
            elide: Text.ElideRight
            maximumLineCount: 1
            font.family: theme.fontFamily
            font.pixelSize: 12
            color: theme.colors.onSurfaceVariant
        }
        // A thin rounded bar: the fraction, or a short piece at its start while it is not known.
        Rectangle {
            id: bar
            objectName: "transferProgress"
            visible: row.entry.active
            Layout.fillWidth: true
            Layout.topMargin: 2
            implicitHeight: 4
            radius: 2
            clip: true
            color: theme.colors.outlineVariant
            Accessible.role: Accessible.ProgressBar
            Accessible.name: row.entry.title
            Rectangle {
                height: parent.height
                radius: 2
                color: theme.colors.primary
                width: row.entry.fraction >= 0 ? parent.width * row.entry.fraction : parent.width * 0.3
                opacity: row.entry.fraction >= 0 ? 1 : 0.5
            }
        }
        Text {
            objectName: "transferSize"
            Layout.fillWidth: true
            visible: row.entry.active
            text: row.entry.sizeLine
            textFormat: Text.PlainText
            font.family: theme.fontFamily
            font.pixelSize: 12
            color: theme.colors.onSurfaceVariant
        }
        Text {
            objectName: "transferRate"
            visible: row.entry.active && row.entry.rateLine.length > 0
            text: row.entry.rateLine
            textFormat: Text.PlainText
            font.family: theme.fontFamily
            font.pixelSize: 12
            color: theme.colors.onSurfaceVariant
        }
        Flow {
            Layout.fillWidth: true
            spacing: 8
            visible: row.onReveal !== null || row.onRetry !== null
            RowButton {
                objectName: "transferReveal"
                visible: row.onReveal !== null
                text: row.revealLabel
                iconName: "folderOpen"
                onClicked: row.onReveal()
            }
            RowButton {
                objectName: "transferRetry"
                visible: row.onRetry !== null
                text: "重试"
                iconName: "refresh"
                onClicked: row.onRetry()
            }
        }
    }

    ToolButton {
        id: cancelButton
        objectName: "transferCancel"
        visible: row.onCancel !== null
        Layout.alignment: Qt.AlignTop
        implicitWidth: 30
        implicitHeight: 30
        padding: 6
        Accessible.name: "取消传输"
        ToolTip.visible: hovered
        ToolTip.text: "取消传输"
        ToolTip.delay: 400
        contentItem: AssistantIcon { name: "cancelCircle"; size: 18; color: theme.colors.onSurfaceVariant }
        background: Rectangle { radius: 8; color: cancelButton.hovered ? theme.colors.sidebarHover : "transparent" }
        onClicked: row.onCancel()
    }
    AssistantIcon {
        objectName: "transferOutcomeIcon"
        visible: row.onCancel === null
        Layout.alignment: Qt.AlignTop
        Layout.topMargin: 4
        name: row.entry.statusIcon
        size: 18
        color: row.statusColor
    }

    component RowButton: Button {
        id: button
        property string iconName
        flat: true
        font.family: theme.fontFamily
        font.pixelSize: 12
        leftPadding: 6
        rightPadding: 8
        topPadding: 4
        bottomPadding: 4
        contentItem: RowLayout {
            spacing: 4
            AssistantIcon { name: button.iconName; size: 14; color: theme.colors.primary }
            Text { text: button.text; font: button.font; color: theme.colors.primary }
        }
        background: Rectangle { radius: 6; color: button.hovered ? theme.colors.sidebarHover : "transparent" }
    }
}
