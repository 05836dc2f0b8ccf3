import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The sign-in frame: the brand, a title and a subtitle above the frame's content, centred in a
// card on the canvas.
Item {
    id: frame
    property string title
    property string subtitle
    default property alias content: body.data

    AssistantCard {
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 420)
        height: column.implicitHeight + 56

        ColumnLayout {
            id: column
            anchors.fill: parent
            anchors.margins: 28
            spacing: 12

            AssistantBrandIcon {
                edge: 64
                Layout.alignment: Qt.AlignHCenter
            }
            Text {
                text: frame.title
                Layout.alignment: Qt.AlignHCenter
                font.family: theme.fontFamily
                font.pixelSize: 24
                font.bold: true
                color: theme.colors.onSurface
            }
            Text {
                text: frame.subtitle
                visible: text.length > 0
                Layout.alignment: Qt.AlignHCenter
                font.family: theme.fontFamily
                font.pixelSize: 12
                lineHeight: 1.45
                color: theme.colors.secondary
            }
            ColumnLayout {
                id: body
                Layout.alignment: Qt.AlignHCenter
                spacing: 12
            }
        }
    }
}
