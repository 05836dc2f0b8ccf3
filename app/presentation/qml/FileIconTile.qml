import QtQuick

// A shared item drawn by its kind: a tinted square with rounded corners, the kind's glyph in
// the accent colour and, for a file with an extension, the extension in capitals at the bottom.
Rectangle {
    id: tile
    property string name
    property string mimeType
    property bool isDirectory: false
    property real size: 56

    readonly property var look: theme.fileIcon(name, mimeType, isDirectory, size, theme.dark)
    readonly property string kind: look.kind
    readonly property string label: look.label

    implicitWidth: size
    implicitHeight: size
    width: size
    height: size
    radius: 14
    color: look.tile

    FileKindGlyph {
        objectName: "fileGlyph"
        kind: tile.kind
        color: tile.look.accent
        size: tile.size * 0.48
        x: (tile.width - width) / 2
        // With a label the glyph's area ends 4 above the bottom.
        y: ((tile.label.length > 0 ? tile.height - 4 : tile.height) - height) / 2
    }

    Text {
        objectName: "fileLabel"
        visible: tile.label.length > 0
        x: 2
        width: tile.width - 4
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 1
        text: tile.label
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        elide: Text.ElideRight
        maximumLineCount: 1
        font.family: theme.fontFamily
        font.pixelSize: tile.look.labelPixelSize
        font.weight: Font.Bold
        color: tile.look.accent
    }
}
