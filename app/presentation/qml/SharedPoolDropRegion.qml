import QtQuick

// A place where a pool card can be dropped, around its child: a folder to copy into or a
// device to send to. It takes a card when it has a target, or when its kind refuses drops (then
// it holds the drag so that a drop there does nothing); otherwise the drag passes on to the
// region around it. Drags from outside the app never reach it: the page's own hit test takes
// those and marks the region `active`.
Item {
    id: region
    // share, copy, sendToDevice, inboxUnavailable, chooseFolder or blocked
    property string kind: "share"
    property bool active: false
    property string zoneKey
    // Whether the copy target, or the receive folder, takes the item of that key; null without
    // such a target.
    property var copyPermits: null
    property var inboxPermits: null
    default property alias content: holder.data

    signal copyRequested(string itemKey)
    signal sendRequested(string itemKey)

    readonly property bool takes: copyPermits !== null || inboxPermits !== null || kind === "blocked"
                                  || kind === "inboxUnavailable" || kind === "chooseFolder"
    property string hoveredKey: ""
    readonly property bool hovered: drop.containsDrag
    readonly property bool muted: {
        if (kind === "inboxUnavailable" || kind === "blocked" || kind === "chooseFolder") return true;
        if (hovered) return !permits(hoveredKey);
        return false;
    }

    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height

    function permits(key) {
        if (copyPermits !== null) return copyPermits(key);
        if (inboxPermits !== null) return inboxPermits(key);
        return false;
    }

    DropArea {
        id: drop
        objectName: "dropArea"
        anchors.fill: parent
        keys: ["sharedPoolItem"]
        onEntered: function (drag) {
            if (!region.takes) {
                drag.accepted = false;
                return;
            }
            region.hoveredKey = drag.source && drag.source.view ? drag.source.view.key : "";
        }
        onExited: region.hoveredKey = ""
        onDropped: function (drop) {
            const key = drop.source && drop.source.view ? drop.source.view.key : "";
            region.hoveredKey = "";
            drop.accept(Qt.CopyAction);
            if (key === "") return;
            if (region.copyPermits !== null) {
                // A copy target that refuses the item does not fall back to the receive folder.
                if (region.copyPermits(key)) region.copyRequested(key);
            } else if (region.inboxPermits !== null && region.inboxPermits(key)) {
                region.sendRequested(key);
            }
        }
    }
    // Above the region's own drop area, so that regions inside the child are asked first.
    Item {
        id: holder
        anchors.fill: parent
    }
    // The dashed outline over the child, never in the pointer's way.
    Canvas {
        id: outline
        objectName: "dropOutline"
        anchors.fill: parent
        visible: region.active || region.hovered
        property color stroke: region.muted ? theme.colors.outline : theme.colors.primary
        onStrokeChanged: requestPaint()
        onWidthChanged: requestPaint()
        onHeightChanged: requestPaint()
        onPaint: {
            const ctx = getContext("2d");
            ctx.reset();
            if (Math.min(width, height) < 4) return;
            ctx.strokeStyle = stroke;
            ctx.lineWidth = 2;
            ctx.lineCap = "butt";
            // The rectangle inset by 1 with corners of 10, walked clockwise from the end of its
            // top-left corner: dashes 6 long, one every 11.
            const x0 = 1, y0 = 1, x1 = width - 1, y1 = height - 1;
            const r = Math.min(10, (x1 - x0) / 2, (y1 - y0) / 2);
            const quarter = Math.PI * r / 2;
            const pieces = [
                { line: [x0 + r, y0, x1 - r, y0] }, { arc: [x1 - r, y0 + r, -Math.PI / 2] },
                { line: [x1, y0 + r, x1, y1 - r] }, { arc: [x1 - r, y1 - r, 0] },
                { line: [x1 - r, y1, x0 + r, y1] }, { arc: [x0 + r, y1 - r, Math.PI / 2] },
                { line: [x0, y1 - r, x0, y0 + r] }, { arc: [x0 + r, y0 + r, Math.PI] }
            ];
            let total = 0;
            for (const piece of pieces) {
                piece.length = piece.line ? Math.hypot(piece.line[2] - piece.line[0], piece.line[3] - piece.line[1])
                                          : quarter;
                total += piece.length;
            }
            const pointAt = function (s) {
                for (const piece of pieces) {
                    if (s <= piece.length || piece === pieces[pieces.length - 1]) {
                        const t = piece.length > 0 ? Math.min(1, s / piece.length) : 0;
                        if (piece.line) {
                            const l = piece.line;
                            return [l[0] + (l[2] - l[0]) * t, l[1] + (l[3] - l[1]) * t];
                        }
                        const a = piece.arc[2] + t * Math.PI / 2;
                        return [piece.arc[0] + r * Math.cos(a), piece.arc[1] + r * Math.sin(a)];
                    }
                    s -= piece.length;
                }
                return [x0 + r, y0];
            };
            ctx.beginPath();
            for (let start = 0; start < total; start += 11) {
                const end = Math.min(start + 6, total);
                let p = pointAt(start);
                ctx.moveTo(p[0], p[1]);
                for (let s = start + 1; s < end; s += 1) {
                    p = pointAt(s);
                    ctx.lineTo(p[0], p[1]);
                }
                p = pointAt(end);
                ctx.lineTo(p[0], p[1]);
            }
            ctx.stroke();
        }
    }
}
