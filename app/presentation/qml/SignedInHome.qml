import QtQuick

// The signed-in content: the workspace over a model made for as long as it is shown. The
// first load of the computer list waits until the workspace is up.
FocusScope {
    id: home
    objectName: "signedInHome"
    readonly property QtObject model: workspaceHost.open()

    Component.onCompleted: Qt.callLater(function () { if (home.model) home.model.start() })
    Component.onDestruction: workspaceHost.close(home.model)

    focus: true

    AssistantWorkspace {
        anchors.fill: parent
        focus: true
        model: home.model
    }
}
