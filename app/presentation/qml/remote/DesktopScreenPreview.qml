import QtQuick
import Velmora 1.0
import "../controls"

// A computer's screen picture, 16:9 with corners of 14: the state's backdrop, the state's glyph,
// the stored picture over it while the computer is available, the state badge and, on the
// overview, the remote-desktop button. `look` is the computer's preview as the computers model
// gives it ({windows, unavailable, glyph, badgeText, badgeColor, picture}). The picture loads
// through the "desktop-preview" provider without the image cache; one that cannot be decoded
// draws nothing and leaves the glyph.
Item {
    id: preview
    objectName: "screenPreview"
    property var look: ({})
    // Replaces the badge's own text when not empty (the viewing session's phase).
    property string statusLabel: ""
    property var doubleTapAction: null
    // The colour around the box, which rounds the picture's corners.
    property color cornerColor: theme.colors.surface
    // The action button, 12 from the bottom and the start edge.
    default property alias actions: actionSlot.data

    readonly property bool pictureShown: picture.status === Image.Ready

    implicitWidth: 320
    implicitHeight: Math.round(width * 9 / 16)

    ScreenBackdrop {
        objectName: "screenBackdrop"
        anchors.fill: parent
        radius: 14
        windows: preview.look.windows === true
        unavailable: preview.look.unavailable !== false
    }
    AssistantIcon {
        objectName: "screenGlyph"
        anchors.centerIn: parent
        size: 48
        name: preview.look.glyph || "laptop"
        color: "#A4B4CF"
    }
    Image {
        id: picture
        objectName: "screenPicture"
        anchors.fill: parent
        source: preview.look.picture || ""
        // Nothing of a released picture may stay in the toolkit's cache.
        cache: false
        asynchronous: true
        // Decoded at the box's size, off the UI thread: each frame then copies the picture, not scales it.
        sourceSize: Qt.size(Math.ceil(preview.width), Math.ceil(preview.height))
        fillMode: Image.PreserveAspectCrop
        clip: true
        smooth: true
        visible: status === Image.Ready
    }
    // The picture's rounded corners: a ring in the surrounding colour whose inner edge is the
    // box's outline.
    Rectangle {
        visible: picture.visible
        anchors.fill: parent
        anchors.margins: -6
        radius: 20
        color: "transparent"
        border.width: 6
        border.color: preview.cornerColor
    }
    Rectangle {
        objectName: "screenBadgeBox"
        x: 12
        y: 12
        radius: 6
        color: "#B31B2433"
        width: badge.implicitWidth + 16
        height: badge.implicitHeight + 8
        Text {
            id: badge
            objectName: "screenBadge"
            anchors.centerIn: parent
            text: preview.statusLabel.length > 0 ? preview.statusLabel : (preview.look.badgeText || "")
            textFormat: Text.PlainText
            font.family: theme.fontFamily
            font.pixelSize: 11
            color: preview.look.badgeColor || "#FFBBF7D0"
        }
    }
    Item {
        id: actionSlot
        x: 12
        y: preview.height - 12 - height
        width: childrenRect.width
        height: childrenRect.height
    }
    TapHandler {
        enabled: preview.doubleTapAction !== null
        onDoubleTapped: if (preview.doubleTapAction) preview.doubleTapAction()
    }
}
