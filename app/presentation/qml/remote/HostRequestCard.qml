import QtQuick
import QtQuick.Layouts

// A request, or a start or stop under way: the session's text, "允许控制" and "拒绝" while it
// awaits the user, "重试断开" when its stop failed.
HostCard {
    id: card
    objectName: "requestCard"
    property var request: ({})
    signal approve()
    signal deny()
    signal stop()

    HostText {
        objectName: "requestTitle"
        role: "title"
        text: card.request.title || ""
    }
    Row {
        visible: card.request.approval === true
        spacing: 8
        HostButton {
            objectName: "requestAllow"
            kind: "filled"
            text: "允许控制"
            focusPolicy: Qt.NoFocus
            onClicked: card.approve()
        }
        HostButton {
            objectName: "requestDeny"
            kind: "outlined"
            text: "拒绝"
            focusPolicy: Qt.NoFocus
            onClicked: card.deny()
        }
    }
    HostButton {
        objectName: "requestRetryStop"
        visible: card.request.retryStop === true
        kind: "outlined"
        text: "重试断开"
        onClicked: card.stop()
    }
}
