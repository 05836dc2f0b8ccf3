import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// A drop-down filled with `muted` that takes the available width; with no change action it is
// disabled. It shows `current` only: a pick goes to the change action, and the owner decides.
ComboBox {
    id: select
    property string label
    property var entries: []        // [{ value, label }]
    property var current
    property var onChange: null
    property int controlHeight: 32

    readonly property int currentEntry: {
        for (let i = 0; i < entries.length; ++i) if (entries[i].value === current) return i;
        return -1;
    }

    Layout.fillWidth: true
    implicitWidth: 160
    implicitHeight: Math.max(32, controlHeight)
    enabled: onChange !== null
    model: entries
    textRole: "label"
    currentIndex: currentEntry
    displayText: currentEntry >= 0 ? entries[currentEntry].label : ""
    Accessible.name: label
    font.pixelSize: 12
    font.family: theme.fontFamily
    leftPadding: 10
    rightPadding: 28

    background: Rectangle {
        radius: 8
        color: theme.colors.muted
        border.width: 1
        border.color: select.visualFocus ? theme.colors.primary : theme.colors.outlineVariant
        opacity: select.enabled ? 1 : 0.55
    }
    contentItem: Text {
        objectName: "selectText"
        text: select.displayText
        font: select.font
        color: theme.colors.onSurface
        elide: Text.ElideRight
        maximumLineCount: 1
        verticalAlignment: Text.AlignVCenter
        opacity: select.enabled ? 1 : 0.55
    }
    indicator: AssistantIcon {
        x: select.width - width - 10
        y: (select.height - height) / 2
        name: "chevronDown"
        size: 14
        color: theme.colors.onSurfaceVariant
        opacity: select.enabled ? 1 : 0.4
    }
    delegate: ItemDelegate {
        id: option
        required property int index
        required property var modelData
        width: ListView.view ? ListView.view.width : implicitWidth
        height: 30
        highlighted: select.highlightedIndex === index
        contentItem: Text {
            text: option.modelData.label
            font: select.font
            color: theme.colors.onSurface
            elide: Text.ElideRight
            maximumLineCount: 1
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle {
            radius: 6
            color: option.highlighted || option.hovered ? theme.colors.muted : "transparent"
        }
    }
    popup: Popup {
        objectName: "selectPopup"
        y: select.height + 4
        width: select.width
        implicitHeight: Math.min(list.contentHeight + 8, 320)
        padding: 4
        contentItem: ListView {
            id: list
            clip: true
            model: select.delegateModel
            currentIndex: select.highlightedIndex
            boundsBehavior: Flickable.StopAtBounds
        }
        background: Rectangle {
            objectName: "selectPopupBackground"
            radius: 8
            color: theme.colors.surface
            border.width: 1
            border.color: theme.colors.outlineVariant
        }
    }
    // The box goes back to showing `current` whatever the owner did with the pick.
    onActivated: (index) => {
        if (index >= 0 && index < entries.length && select.onChange) select.onChange(entries[index].value)
        currentIndex = Qt.binding(function () { return select.currentEntry })
    }
}
