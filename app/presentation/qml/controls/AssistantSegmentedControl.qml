import QtQuick
import QtQuick.Controls.Basic

// Segments in a rounded `muted` box; the current value is drawn selected.
Rectangle {
    id: control
    property var entries: []        // [{ value, label }] in order
    property var current
    property var onChange: null     // function(value); none disables every segment

    radius: 8
    color: theme.colors.muted
    implicitWidth: flow.implicitWidth + 6
    implicitHeight: flow.implicitHeight + 6

    Row {
        id: flow
        x: 3
        y: 3
        spacing: 2
        Repeater {
            model: control.entries
            delegate: Button {
                id: segment
                readonly property bool selected: modelData.value === control.current
                text: modelData.label
                enabled: control.onChange !== null
                font.pixelSize: 12
                font.family: theme.fontFamily
                Accessible.role: Accessible.RadioButton
                Accessible.checked: selected
                contentItem: Text {
                    text: segment.text
                    font: segment.font
                    color: segment.selected ? theme.colors.onSurface : theme.colors.onSurfaceVariant
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                background: Rectangle {
                    radius: 6
                    color: segment.selected ? theme.colors.selectedSegment : "transparent"
                    border.width: segment.selected ? 1 : 0
                    border.color: theme.colors.outlineVariant
                }
                onClicked: if (!selected && control.onChange) control.onChange(modelData.value)
            }
        }
    }
}
