import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// A centred icon, title and message, 20 px above the centre; scrolls when space is short.
Flickable {
    id: empty
    property string icon            // an AssistantIcon name
    property string title
    property string message
    contentHeight: Math.max(height, column.implicitHeight)
    contentWidth: width
    clip: true
    boundsBehavior: Flickable.StopAtBounds

    ColumnLayout {
        id: column
        width: empty.width
        y: Math.max(0, (empty.height - implicitHeight) / 2 - 20)
        spacing: 8
        AssistantIcon {
            objectName: "emptyStateIcon"
            name: empty.icon
            size: 48
            strokeWidth: 1.5
            color: theme.colors.onSurfaceVariant
            Layout.alignment: Qt.AlignHCenter
        }
        Text {
            text: empty.title; font.pixelSize: 15; font.bold: true; font.family: theme.fontFamily
            color: theme.colors.onSurface; Layout.alignment: Qt.AlignHCenter; textFormat: Text.PlainText
        }
        Text {
            text: empty.message; font.pixelSize: 12; font.family: theme.fontFamily; lineHeight: 1.45
            color: theme.colors.secondary; horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap; Layout.fillWidth: true; textFormat: Text.PlainText
        }
    }
    ScrollBar.vertical: ScrollBar { policy: empty.contentHeight > empty.height ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff }
}
