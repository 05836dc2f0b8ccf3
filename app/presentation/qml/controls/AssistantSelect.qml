import QtQuick
import QtQuick.Controls.Basic

// A drop-down filled with `muted`; with no change action it is disabled.
ComboBox {
    id: select
    property string label
    property var entries: []        // [{ value, label }]
    property var current
    property var onChange: null

    implicitHeight: 32
    enabled: onChange !== null
    model: entries
    textRole: "label"
    currentIndex: {
        for (let i = 0; i < entries.length; ++i) if (entries[i].value === current) return i;
        return -1;
    }
    Accessible.name: label
    font.pixelSize: 12
    font.family: theme.fontFamily
    background: Rectangle {
        radius: 8
        color: theme.colors.muted
        border.width: 1
        border.color: theme.colors.outlineVariant
    }
    contentItem: Text {
        leftPadding: 10
        text: select.displayText
        font: select.font
        color: theme.colors.onSurface
        elide: Text.ElideRight
        verticalAlignment: Text.AlignVCenter
    }
    onActivated: (index) => {
        if (index >= 0 && select.onChange) select.onChange(entries[index].value)
    }
}
