import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// A label (and description) with a small switch at the end.
RowLayout {
    id: row
    property string label
    property string description
    property bool value
    property var onChange: null

    ColumnLayout {
        Layout.fillWidth: true
        spacing: 2
        Text { text: row.label; font.pixelSize: 13; font.family: theme.fontFamily; color: theme.colors.onSurface }
        Text {
            visible: row.description.length > 0
            text: row.description; font.pixelSize: 12; font.family: theme.fontFamily
            color: theme.colors.secondary; wrapMode: Text.Wrap; Layout.fillWidth: true
        }
    }
    Switch {
        checked: row.value
        enabled: row.onChange !== null
        scale: 0.68
        Accessible.name: row.label
        palette.highlight: theme.colors.primary
        onToggled: if (row.onChange) row.onChange(checked)
    }
}
