import QtQuick

// A line icon drawn on a 24-unit grid in the given colour. Icons are drawn rather than taken
// from a font so that no screen depends on which fonts a machine has.
Canvas {
    id: icon
    property string name
    property color color: theme.colors.onSurfaceVariant
    property real size: 16
    property real strokeWidth: 2

    implicitWidth: size
    implicitHeight: size
    antialiasing: true

    onNameChanged: requestPaint()
    onColorChanged: requestPaint()
    onWidthChanged: requestPaint()
    onHeightChanged: requestPaint()

    onPaint: {
        const ctx = getContext("2d");
        ctx.reset();
        const edge = Math.min(width, height);
        if (edge <= 0) return;
        ctx.translate((width - edge) / 2, (height - edge) / 2);
        ctx.scale(edge / 24, edge / 24);
        ctx.strokeStyle = icon.color;
        ctx.fillStyle = icon.color;
        ctx.lineWidth = icon.strokeWidth;
        ctx.lineCap = "round";
        ctx.lineJoin = "round";
        const line = function (points) {
            ctx.beginPath();
            ctx.moveTo(points[0], points[1]);
            for (let i = 2; i < points.length; i += 2) ctx.lineTo(points[i], points[i + 1]);
            ctx.stroke();
        };
        const dot = function (x, y, r) {
            ctx.beginPath();
            ctx.arc(x, y, r, 0, 2 * Math.PI, false);
            ctx.fill();
        };
        const ring = function () {
            ctx.beginPath();
            ctx.arc(12, 12, 9, 0, 2 * Math.PI, false);
            ctx.stroke();
        };
        const box = function (x, y, w, h, r) {
            ctx.beginPath();
            ctx.roundedRect(x, y, w, h, r, r);
            ctx.stroke();
        };
        switch (icon.name) {
        case "phone":
            box(6.5, 2.5, 11, 19, 2.5);
            line([10.5, 18, 13.5, 18]);
            break;
        case "lock":
            box(5, 10.5, 14, 10.5, 2);
            ctx.beginPath();
            ctx.moveTo(8, 10.5);
            ctx.lineTo(8, 7.5);
            ctx.arc(12, 7.5, 4, Math.PI, 2 * Math.PI, false);
            ctx.lineTo(16, 10.5);
            ctx.stroke();
            dot(12, 15.75, 1.4);
            break;
        case "login":
            line([14, 3.5, 18.5, 3.5, 19.5, 4.5, 19.5, 19.5, 18.5, 20.5, 14, 20.5]);
            line([4, 12, 14.5, 12]);
            line([10.5, 8, 14.5, 12, 10.5, 16]);
            break;
        case "qr":
            box(3, 3, 7, 7, 1.2);
            box(14, 3, 7, 7, 1.2);
            box(3, 14, 7, 7, 1.2);
            ctx.fillRect(5.5, 5.5, 2, 2);
            ctx.fillRect(16.5, 5.5, 2, 2);
            ctx.fillRect(5.5, 16.5, 2, 2);
            ctx.fillRect(14, 14, 2.5, 2.5);
            ctx.fillRect(18.5, 14, 2.5, 2.5);
            ctx.fillRect(14, 18.5, 2.5, 2.5);
            ctx.fillRect(18.5, 18.5, 2.5, 2.5);
            ctx.fillRect(16.25, 16.25, 2.5, 2.5);
            break;
        case "info":
            ring();
            line([12, 11, 12, 16.5]);
            dot(12, 7.75, 1.25);
            break;
        case "success":
            ring();
            line([8, 12.5, 11, 15.5, 16.5, 9.5]);
            break;
        case "warning":
            ctx.beginPath();
            ctx.moveTo(12, 3.5);
            ctx.lineTo(21.5, 20);
            ctx.lineTo(2.5, 20);
            ctx.closePath();
            ctx.stroke();
            line([12, 9.5, 12, 14]);
            dot(12, 17, 1.25);
            break;
        case "error":
            ring();
            line([12, 7.5, 12, 13]);
            dot(12, 16.5, 1.25);
            break;
        case "close":
            line([6.5, 6.5, 17.5, 17.5]);
            line([17.5, 6.5, 6.5, 17.5]);
            break;
        case "refresh":
            ctx.beginPath();
            ctx.arc(12, 12, 7.5, -Math.PI * 0.25, Math.PI * 1.5, false);
            ctx.stroke();
            line([12, 1.5, 12, 4.5, 15, 4.5]);
            break;
        case "history":
            ctx.beginPath();
            ctx.arc(12, 12, 8.5, Math.PI * 0.85, Math.PI * 2.75, false);
            ctx.stroke();
            line([2.5, 9, 4.5, 12.5, 7.5, 10]);
            line([12, 7.5, 12, 12, 15, 14]);
            break;
        case "chevronDown":
            line([6, 9.5, 12, 15.5, 18, 9.5]);
            break;
        case "window":
            box(3, 4.5, 18, 13, 2);
            line([8, 20.5, 16, 20.5]);
            line([12, 17.5, 12, 20.5]);
            break;
        case "keyboard":
            box(2.5, 6, 19, 12, 2);
            dot(6.5, 10, 1);
            dot(10, 10, 1);
            dot(14, 10, 1);
            dot(17.5, 10, 1);
            line([7.5, 14.5, 16.5, 14.5]);
            break;
        case "mouse":
            box(6.5, 3, 11, 18, 5.5);
            line([12, 3.5, 12, 9]);
            line([7, 9, 17, 9]);
            break;
        case "laptop":
            box(5, 5, 14, 10, 1.5);
            line([2.5, 18.5, 21.5, 18.5]);
            break;
        case "shield":
            line([12, 2.5, 19.5, 5.5, 19, 12, 12, 21, 5, 12, 4.5, 5.5, 12, 2.5]);
            break;
        case "folderOpen":
            line([3, 18.5, 3, 5.5, 9, 5.5, 11, 8, 19, 8, 19, 10.5]);
            line([3, 18.5, 6, 11, 21.5, 11, 18.5, 18.5, 3, 18.5]);
            break;
        case "folder":
            line([3, 19, 3, 5.5, 9.5, 5.5, 11.5, 8, 21, 8, 21, 19, 3, 19]);
            break;
        case "newFolder":
            line([3, 19, 3, 5.5, 9.5, 5.5, 11.5, 8, 21, 8, 21, 19, 3, 19]);
            line([12, 10.5, 12, 16.5]);
            line([9, 13.5, 15, 13.5]);
            break;
        case "upDown":
            line([8, 20, 8, 4]);
            line([4, 8, 8, 4, 12, 8]);
            line([16, 4, 16, 20]);
            line([12, 16, 16, 20, 20, 16]);
            break;
        case "account":
            ctx.beginPath();
            ctx.arc(12, 8, 4, 0, 2 * Math.PI, false);
            ctx.stroke();
            ctx.beginPath();
            ctx.arc(12, 21, 8, Math.PI * 1.1, Math.PI * 1.9, false);
            ctx.stroke();
            break;
        case "settings":
            ctx.beginPath();
            ctx.arc(12, 12, 3, 0, 2 * Math.PI, false);
            ctx.stroke();
            for (let k = 0; k < 8; ++k) {
                const a = k * Math.PI / 4;
                line([12 + 6 * Math.cos(a), 12 + 6 * Math.sin(a), 12 + 9 * Math.cos(a), 12 + 9 * Math.sin(a)]);
            }
            break;
        case "grid":
            box(4, 4, 6.5, 6.5, 1.5);
            box(13.5, 4, 6.5, 6.5, 1.5);
            box(4, 13.5, 6.5, 6.5, 1.5);
            box(13.5, 13.5, 6.5, 6.5, 1.5);
            break;
        case "agenda":
            box(3.5, 4, 17, 9, 2);
            line([3.5, 17, 20.5, 17]);
            line([3.5, 20.5, 14, 20.5]);
            break;
        case "play":
            ctx.beginPath();
            ctx.moveTo(8, 5);
            ctx.lineTo(19, 12);
            ctx.lineTo(8, 19);
            ctx.closePath();
            ctx.fill();
            break;
        case "stop":
            ctx.beginPath();
            ctx.roundedRect(6.5, 6.5, 11, 11, 2, 2);
            ctx.fill();
            break;
        case "tuning":
            line([4, 7, 20, 7]);
            line([4, 17, 20, 17]);
            dot(9, 7, 2.5);
            dot(15, 17, 2.5);
            break;
        case "plus":
            line([12, 5, 12, 19]);
            line([5, 12, 19, 12]);
            break;
        case "arrowDown":
            line([12, 4.5, 12, 19]);
            line([6.5, 13.5, 12, 19, 17.5, 13.5]);
            break;
        case "arrowUp":
            line([12, 19.5, 12, 5]);
            line([6.5, 10.5, 12, 5, 17.5, 10.5]);
            break;
        case "cancelCircle":
            ring();
            line([9, 9, 15, 15]);
            line([15, 9, 9, 15]);
            break;
        case "removeCircle":
            ring();
            line([8, 12, 16, 12]);
            break;
        case "more":
            dot(5.5, 12, 1.6);
            dot(12, 12, 1.6);
            dot(18.5, 12, 1.6);
            break;
        case "search":
            ctx.beginPath();
            ctx.arc(10.5, 10.5, 6, 0, 2 * Math.PI, false);
            ctx.stroke();
            line([15, 15, 20.5, 20.5]);
            break;
        case "list":
            line([8.5, 6.5, 20, 6.5]);
            line([8.5, 12, 20, 12]);
            line([8.5, 17.5, 20, 17.5]);
            dot(4.5, 6.5, 1.2);
            dot(4.5, 12, 1.2);
            dot(4.5, 17.5, 1.2);
            break;
        case "chevronLeft":
            line([14.5, 6, 8.5, 12, 14.5, 18]);
            break;
        case "chevronRight":
            line([9.5, 6, 15.5, 12, 9.5, 18]);
            break;
        case "download":
            line([12, 3.5, 12, 15]);
            line([7, 10, 12, 15, 17, 10]);
            line([4.5, 20, 19.5, 20]);
            break;
        case "bookmark":
            ctx.beginPath();
            ctx.moveTo(6.5, 3.5);
            ctx.lineTo(17.5, 3.5);
            ctx.lineTo(17.5, 20.5);
            ctx.lineTo(12, 16.5);
            ctx.lineTo(6.5, 20.5);
            ctx.closePath();
            ctx.stroke();
            break;
        case "power":
            // A ring open at the top, with the stroke through the gap.
            ctx.beginPath();
            ctx.arc(12, 13, 8, -Math.PI / 3, -2 * Math.PI / 3, false);
            ctx.stroke();
            line([12, 3, 12, 11]);
            break;
        default:
            break;
        }
    }
}
