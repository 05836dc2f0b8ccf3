import QtQuick
import "../controls"

// The short message at the bottom of a host screen (a failed disconnect); it goes by itself.
AssistantCard {
    id: snack
    objectName: "hostSnack"
    property string message
    visible: message.length > 0
    width: Math.min(label.implicitWidth + 32, parent ? parent.width - 32 : 400)
    height: label.implicitHeight + 20
    color: theme.colors.surfaceContainerHighest
    Text {
        id: label
        objectName: "hostSnackText"
        anchors.centerIn: parent
        text: snack.message
        textFormat: Text.PlainText
        font.family: theme.fontFamily
        font.pixelSize: 13
        color: theme.colors.onSurface
    }
}
