import QtQuick
import QtQuick.Controls.Basic

// Segments in a rounded `muted` box, sized to their labels and wrapping onto further lines when
// the width is short; the current value is drawn selected.
Rectangle {
    id: control
    property var entries: []        // [{ value, label }] in order
    property var current
    property var onChange: null     // function(value); none disables every segment

    readonly property int inset: 3
    readonly property int gap: 2
    // The width of all segments on one line; the box never asks for more.
    readonly property real naturalWidth: {
        let width = 0;
        for (let i = 0; i < segments.count; ++i) {
            const segment = segments.itemAt(i);
            if (segment) width += segment.implicitWidth;
        }
        return width + Math.max(0, segments.count - 1) * gap + 2 * inset + layoutRevision * 0;
    }
    property int layoutRevision: 0

    radius: 8
    color: theme.colors.muted
    implicitWidth: naturalWidth
    implicitHeight: flow.implicitHeight + 2 * inset

    Flow {
        id: flow
        x: control.inset
        y: control.inset
        width: Math.max(0, control.width - 2 * control.inset)
        spacing: control.gap
        Repeater {
            id: segments
            model: control.entries
            onItemAdded: control.layoutRevision++
            onItemRemoved: control.layoutRevision++
            delegate: Button {
                id: segment
                objectName: "segment" + index
                readonly property bool selected: modelData.value === control.current
                text: modelData.label
                enabled: control.onChange !== null
                font.pixelSize: 12
                font.family: theme.fontFamily
                leftPadding: 12
                rightPadding: 12
                topPadding: 5
                bottomPadding: 5
                Accessible.role: Accessible.Button
                Accessible.name: modelData.label
                Accessible.selectable: true
                Accessible.selected: selected
                contentItem: Text {
                    text: segment.text
                    font: segment.font
                    color: segment.selected ? theme.colors.onSurface : theme.colors.onSurfaceVariant
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    elide: Text.ElideRight
                }
                background: Item {
                    implicitHeight: 26
                    // A soft shadow, 1 px down with a blur of about 3 px: rings of a faint
                    // slate that add up to the shadow colour under the segment's body.
                    Repeater {
                        model: segment.selected ? 3 : 0
                        Rectangle {
                            objectName: "segmentShadow"
                            readonly property real spread: 1.5 - index * 0.75
                            x: -spread
                            y: 1 - spread
                            width: segment.width + 2 * spread
                            height: segment.height + 2 * spread
                            radius: 6 + spread
                            color: Qt.rgba(15 / 255, 23 / 255, 42 / 255, 0.02)
                        }
                    }
                    Rectangle {
                        objectName: "segmentBody"
                        anchors.fill: parent
                        radius: 6
                        color: segment.selected ? theme.colors.selectedSegment : "transparent"
                        border.width: segment.selected || segment.visualFocus ? 1 : 0
                        border.color: segment.visualFocus ? theme.colors.primary : theme.colors.outlineVariant
                    }
                }
                onClicked: if (!selected && control.onChange) control.onChange(modelData.value)
            }
        }
    }
}
