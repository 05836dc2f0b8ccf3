import QtQuick

// The glyph of one file kind ("folder", "pdf", ... "unknown"), line art on a 24-unit grid in
// one colour. The lines of text run the other way when the layout runs right to left.
Canvas {
    id: glyph
    property string kind: "unknown"
    property color color: "black"
    property real size: 24
    readonly property bool mirrored: kind === "text"
        && (LayoutMirroring.enabled || Qt.application.layoutDirection === Qt.RightToLeft)

    width: size
    height: size
    antialiasing: true
    transform: Scale { origin.x: glyph.width / 2; xScale: glyph.mirrored ? -1 : 1 }

    onKindChanged: requestPaint()
    onColorChanged: requestPaint()
    onWidthChanged: requestPaint()
    onHeightChanged: requestPaint()

    onPaint: {
        const ctx = getContext("2d");
        ctx.reset();
        if (width <= 0 || height <= 0) return;
        ctx.scale(width / 24, height / 24);
        ctx.strokeStyle = glyph.color;
        ctx.fillStyle = glyph.color;
        ctx.lineWidth = 1.8;
        ctx.lineCap = "round";
        ctx.lineJoin = "round";
        const path = function (points, close) {
            ctx.beginPath();
            ctx.moveTo(points[0], points[1]);
            for (let i = 2; i < points.length; i += 2) ctx.lineTo(points[i], points[i + 1]);
            if (close) ctx.closePath();
            ctx.stroke();
        };
        const frame = function (x, y, w, h, r) {
            ctx.beginPath();
            ctx.roundedRect(x, y, w, h, r, r);
            ctx.stroke();
        };
        const disc = function (x, y, r) {
            ctx.beginPath();
            ctx.arc(x, y, r, 0, 2 * Math.PI, false);
            ctx.fill();
        };
        // A sheet of paper with its top right corner folded.
        const page = function () {
            path([5.5, 2.5, 14, 2.5, 19, 7.5, 19, 21.5, 5.5, 21.5], true);
            path([14, 2.5, 14, 7.5, 19, 7.5], false);
        };
        switch (glyph.kind) {
        case "folder":
            path([2.5, 19.5, 2.5, 5, 9.5, 5, 11.5, 7.5, 21.5, 7.5, 21.5, 19.5], true);
            break;
        case "pdf":
            page();
            ctx.fillRect(3, 12, 13.5, 6);
            ctx.clearRect(5, 13.5, 1.5, 3);
            ctx.clearRect(8.25, 13.5, 1.5, 3);
            ctx.clearRect(11.5, 13.5, 1.5, 3);
            break;
        case "document":
            page();
            path([8.5, 11.5, 16, 11.5], false);
            path([8.5, 14.75, 16, 14.75], false);
            path([8.5, 18, 13.5, 18], false);
            break;
        case "sheet":
            page();
            frame(8, 11, 8, 7.5, 0.5);
            path([12, 11, 12, 18.5], false);
            path([8, 14.75, 16, 14.75], false);
            break;
        case "slides":
            frame(3, 3.5, 18, 12, 1.5);
            path([12, 15.5, 12, 18.5], false);
            path([8, 21, 12, 18.5, 16, 21], false);
            ctx.fillRect(7, 10, 2, 3);
            ctx.fillRect(11, 7.5, 2, 5.5);
            ctx.fillRect(15, 9, 2, 4);
            break;
        case "text":
            path([4, 5.5, 20, 5.5], false);
            path([4, 10, 16, 10], false);
            path([4, 14.5, 20, 14.5], false);
            path([4, 19, 13, 19], false);
            break;
        case "archive":
            page();
            for (let k = 0; k < 4; ++k) ctx.fillRect(k % 2 === 0 ? 10 : 11.5, 4 + k * 2.5, 1.75, 1.5);
            frame(9.75, 14, 3.5, 4.5, 1);
            break;
        case "audio":
            path([9.5, 17.5, 9.5, 5, 19.5, 3, 19.5, 15.5], false);
            path([9.5, 8.5, 19.5, 6.5], false);
            disc(7, 17.5, 2.75);
            disc(17, 15.5, 2.75);
            break;
        case "code":
            path([8, 6.5, 2.5, 12, 8, 17.5], false);
            path([16, 6.5, 21.5, 12, 16, 17.5], false);
            path([13.75, 4.5, 10.25, 19.5], false);
            break;
        case "application":
            frame(2.5, 4, 19, 16, 2);
            path([2.5, 8.5, 21.5, 8.5], false);
            disc(5.5, 6.25, 0.9);
            disc(8.25, 6.25, 0.9);
            frame(8.5, 11.5, 7, 5.5, 1);
            break;
        case "design":
            path([12, 2.5, 18.5, 13, 12, 21.5, 5.5, 13], true);
            path([12, 2.5, 12, 10.5], false);
            disc(12, 12.75, 1.75);
            break;
        case "image":
            frame(2.5, 4.5, 19, 15, 2);
            path([3, 17.5, 8.5, 12, 12.5, 16, 15, 13.5, 21, 18.5], false);
            disc(15.75, 8.75, 1.75);
            break;
        case "video":
            frame(2.5, 4, 19, 16, 2);
            path([7, 4, 7, 20], false);
            path([17, 4, 17, 20], false);
            path([2.5, 9, 7, 9], false);
            path([2.5, 15, 7, 15], false);
            path([17, 9, 21.5, 9], false);
            path([17, 15, 21.5, 15], false);
            ctx.beginPath();
            ctx.moveTo(10.5, 9);
            ctx.lineTo(14.5, 12);
            ctx.lineTo(10.5, 15);
            ctx.closePath();
            ctx.fill();
            break;
        default:
            page();
            break;
        }
    }
}
