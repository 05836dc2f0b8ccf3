import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// A centred icon, title and message, 20 px above the centre; scrolls when space is short.
Flickable {
    id: empty
    property string icon
    property string title
    property string message
    contentHeight: Math.max(height, column.implicitHeight)
    clip: true

    ColumnLayout {
        id: column
        width: empty.width
        y: Math.max(0, (empty.height - implicitHeight) / 2 - 20)
        spacing: 8
        Text { text: empty.icon; font.pixelSize: 48; color: theme.colors.onSurfaceVariant; Layout.alignment: Qt.AlignHCenter }
        Text {
            text: empty.title; font.pixelSize: 15; font.bold: true; font.family: theme.fontFamily
            color: theme.colors.onSurface; Layout.alignment: Qt.AlignHCenter
        }
        Text {
            text: empty.message; font.pixelSize: 12; font.family: theme.fontFamily
            color: theme.colors.secondary; horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap; Layout.fillWidth: true; textFormat: Text.PlainText
        }
    }
}
