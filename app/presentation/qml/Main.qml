import QtQuick
import QtQuick.Controls.Basic
import "controls"

// The application shell: canvas background, the app font, and the home screen (made once,
// kept across theme changes).
Item {
    id: shell
    anchors.fill: parent

    // Qt's own controls (plain buttons, tooltips, dialogs) take the theme's tokens too: the
    // page's controls through this palette, the one tooltip they all show through its own.
    Component.onCompleted: {
        theme.paint(shell)
        theme.paint(ToolTip.toolTip)
    }

    Rectangle {
        anchors.fill: parent
        color: theme.colors.canvas
    }

    AssistantHomeScreen {
        objectName: "home"
        anchors.fill: parent
    }
}
