import QtQuick

// The app's brand mark as a square of the given edge.
Rectangle {
    property int edge: 34
    width: edge
    height: edge
    radius: edge * 0.24
    gradient: Gradient {
        GradientStop { position: 0.0; color: "#3B82F6" }
        GradientStop { position: 1.0; color: "#1D4ED8" }
    }
    Text {
        anchors.centerIn: parent
        text: "V"
        color: "white"
        font.pixelSize: parent.edge * 0.58
        font.bold: true
        font.family: theme.fontFamily
    }
}
