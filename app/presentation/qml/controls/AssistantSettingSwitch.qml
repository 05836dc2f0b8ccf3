import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// A label (and description) taking the free width, then a small switch at the end of the row.
// The switch shows `value` only: a toggle goes to the change action, and the owner decides.
RowLayout {
    id: row
    property string label
    property string description
    property bool value
    property var onChange: null

    spacing: 12

    ColumnLayout {
        Layout.fillWidth: true
        spacing: 2
        Text {
            text: row.label
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            font.pixelSize: 13
            font.family: theme.fontFamily
            color: theme.colors.onSurface
            textFormat: Text.PlainText
        }
        Text {
            visible: row.description.length > 0
            text: row.description
            font.pixelSize: 12
            font.family: theme.fontFamily
            lineHeight: 1.45
            color: theme.colors.secondary
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            textFormat: Text.PlainText
        }
    }
    Switch {
        id: toggle
        objectName: "settingSwitchToggle"
        Layout.alignment: Qt.AlignRight | Qt.AlignVCenter
        checked: row.value
        enabled: row.onChange !== null
        padding: 0
        spacing: 0
        implicitWidth: indicator.implicitWidth + leftPadding + rightPadding
        implicitHeight: indicator.implicitHeight + topPadding + bottomPadding
        Accessible.name: row.label
        // The usual track is 56 × 28; this one is drawn at 68 % of it.
        indicator: Rectangle {
            objectName: "settingSwitchTrack"
            implicitWidth: 38
            implicitHeight: 20
            x: toggle.leftPadding
            y: toggle.topPadding + (toggle.availableHeight - height) / 2
            radius: height / 2
            color: !toggle.checked ? theme.colors.muted
                : toggle.enabled ? theme.colors.primary : theme.colors.activeTint
            border.width: toggle.checked && toggle.enabled ? 0 : 1
            border.color: toggle.visualFocus ? theme.colors.primary
                : toggle.enabled ? theme.colors.outlineRole : theme.colors.outline
            Rectangle {
                objectName: "settingSwitchKnob"
                readonly property real inset: toggle.checked ? 3 : 4
                width: parent.height - 2 * inset
                height: width
                radius: width / 2
                y: (parent.height - height) / 2
                x: toggle.checked ? parent.width - width - inset : inset
                // Disabled: a hollow knob on a faint track, whatever the value.
                color: !toggle.enabled ? theme.colors.surface
                    : toggle.checked ? theme.colors.onPrimary : theme.colors.onSurfaceVariant
                border.width: toggle.enabled ? 0 : 1
                border.color: theme.colors.outlineRole
                Behavior on x { enabled: !toggle.down; NumberAnimation { duration: 120 } }
            }
        }
        contentItem: Item {}
        onToggled: {
            if (row.onChange) row.onChange(checked)
            checked = Qt.binding(function () { return row.value })
        }
    }
}
