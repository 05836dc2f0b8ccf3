import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import "controls"

// The root content: starts the runtime when first shown and shows the preparing page while the
// session is restored.
Item {
    id: home
    Component.onCompleted: runtimeHandle.initialize()

    AssistantAuthFrame {
        anchors.fill: parent
        title: "正在准备"
        subtitle: "正在恢复账号与共享目录…"

        BusyIndicator {
            Layout.alignment: Qt.AlignHCenter
            running: true
            palette.dark: theme.colors.primary
        }
    }
}
