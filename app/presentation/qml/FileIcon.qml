import QtQuick
import "controls"

// The picture of one shared item: its thumbnail when it is an image or a video and one has
// arrived (a video with a play badge), else its file icon. `thumbnail` is the image URL of the
// item's thumbnail, or empty while there is none; a picture that does not decode shows the icon.
Item {
    id: preview
    property string name
    property string mimeType
    property bool isDirectory: false
    property string thumbnail
    property bool large: true
    property real size: large ? 56 : 36

    readonly property var look: theme.fileIcon(name, mimeType, isDirectory, size, theme.dark)
    readonly property bool takesPicture: !isDirectory && look.thumbnail !== "" && thumbnail.length > 0
    readonly property bool showsPicture: takesPicture && picture.status === Image.Ready

    implicitWidth: size
    implicitHeight: size
    width: size
    height: size
    // A hidden canvas does not paint: the picture it held is let go here.
    onShowsPictureChanged: {
        if (!showsPicture && rounded.held.length > 0) {
            rounded.unloadImage(rounded.held);
            rounded.held = "";
        }
    }

    FileIconTile {
        objectName: "fileIconTile"
        visible: !preview.showsPicture
        name: preview.name
        mimeType: preview.mimeType
        isDirectory: preview.isDirectory
        size: preview.size
    }

    // Decodes the thumbnail (off the UI thread); the canvas below draws it with round corners.
    Image {
        id: picture
        visible: false
        asynchronous: true
        source: preview.takesPicture ? preview.thumbnail : ""
    }

    Canvas {
        id: rounded
        objectName: "filePicture"
        anchors.fill: parent
        visible: preview.showsPicture
        property string held // the URL whose picture the canvas keeps
        property bool drawn: false // the picture is on the canvas

        onVisibleChanged: requestPaint()
        onWidthChanged: requestPaint()
        onImageLoaded: requestPaint()

        onPaint: {
            const ctx = getContext("2d");
            ctx.reset();
            drawn = false;
            const url = preview.showsPicture ? picture.source.toString() : "";
            if (held !== url) {
                if (held.length > 0) unloadImage(held);
                held = url;
                if (url.length > 0) loadImage(url);
            }
            if (url.length === 0) return;
            if (!isImageLoaded(url)) return;
            // Fills the square and crops the rest, centred.
            const w = picture.implicitWidth;
            const h = picture.implicitHeight;
            const side = Math.min(w, h);
            ctx.beginPath();
            ctx.roundedRect(0, 0, width, height, 14, 14);
            ctx.clip();
            ctx.drawImage(url, (w - side) / 2, (h - side) / 2, side, side, 0, 0, width, height);
            drawn = true;
        }
    }

    Rectangle {
        objectName: "playBadge"
        visible: preview.showsPicture && preview.look.thumbnail === "video"
        width: 21
        height: 21
        radius: width / 2
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 2
        color: Qt.rgba(0, 0, 0, 0.65)

        AssistantIcon {
            anchors.centerIn: parent
            name: "play"
            size: 15
            color: "white"
        }
    }
}
