import QtQuick

// The app icon, drawn as a square of the given edge.
Item {
    id: brand
    property int edge: 34
    readonly property alias source: image.source
    readonly property alias status: image.status

    implicitWidth: edge
    implicitHeight: edge
    width: edge
    height: edge
    Accessible.role: Accessible.Graphic
    Accessible.name: "Velmora助手"

    Image {
        id: image
        anchors.fill: parent
        source: "qrc:/velmora/assets/brand/assistant-icon.png"
        sourceSize.width: 256
        sourceSize.height: 256
        fillMode: Image.PreserveAspectFit
        smooth: true
        mipmap: true
    }
}
