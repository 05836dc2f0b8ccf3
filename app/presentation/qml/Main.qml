import QtQuick
import QtQuick.Controls.Basic
import "controls"

// The application shell: canvas background, the app font, and the home screen (made once,
// kept across theme changes).
Item {
    id: shell
    anchors.fill: parent

    Rectangle {
        anchors.fill: parent
        color: theme.colors.canvas
    }

    AssistantHomeScreen {
        objectName: "home"
        anchors.fill: parent
    }
}
