import QtQuick
import QtQuick.Layouts
import "../controls"

// The running session: who controls this computer and how, for how long, and the way out.
HostCard {
    id: card
    objectName: "activeCard"
    required property QtObject panel
    property var active: ({})
    property bool animate: true
    signal stop()
    signal openSharing()
    signal openPermissions()

    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        HostActivityDot {
            animate: card.animate
            color: theme.colors.success
        }
        AssistantIcon {
            objectName: "activeGlyph"
            name: card.active.glyph || "window"
            size: 18
            color: theme.colors.success
        }
        HostText {
            objectName: "activeTitle"
            role: "title"
            text: card.active.title || ""
            color: theme.colors.success
        }
    }
    HostText {
        objectName: "activeLine"
        text: card.active.line || ""
    }
    HostText {
        objectName: "activeElevated"
        visible: text.length > 0
        text: card.active.elevated || ""
        color: theme.colors.warning
    }
    Loader {
        Layout.fillWidth: true
        active: card.active.hasTimer === true
        visible: active
        sourceComponent: HostConnectionTimer { panel: card.panel }
    }
    HostText {
        objectName: "activeHint"
        role: "small"
        text: card.active.hint || ""
    }
    Flow {
        Layout.fillWidth: true
        spacing: 8
        HostButton {
            objectName: "activeStop"
            kind: "danger"
            text: card.active.stopLabel || ""
            onClicked: card.stop()
        }
        HostButton {
            objectName: "activeSharing"
            text: "本机共享"
            onClicked: card.openSharing()
        }
        HostButton {
            objectName: "activePermissions"
            text: "设备与权限"
            onClicked: card.openPermissions()
        }
    }
}
