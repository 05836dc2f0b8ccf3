import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import "controls"

// The keyboard and mouse sharing block of one computer. It holds no state: `look` is what the
// workspace derives from the sharing controller for this computer ({showMapping,
// mappingSelected, mappingEnabled, keyboardSelected, keyboardEnabled, mouseSelected,
// mouseEnabled, status}), and `onPress` is called with "keyboard", "mouse" or "mapping".
ColumnLayout {
    id: block
    property var look: ({})
    property var onPress: null
    spacing: 8

    component Pad: Button {
        id: pad
        property string iconName
        property bool selected: false
        property int minHeight: 36
        font.family: theme.fontFamily
        font.pixelSize: 13
        leftPadding: 10
        rightPadding: 10
        // A toggle for accessibility; the controller, not the press, decides its state.
        Accessible.role: Accessible.Button
        Accessible.checkable: true
        Accessible.checked: selected
        Accessible.name: text
        contentItem: RowLayout {
            spacing: 6
            AssistantIcon {
                visible: pad.iconName.length > 0
                name: pad.iconName
                size: 16
                color: !pad.enabled ? theme.colors.onSurfaceVariant : pad.selected ? theme.colors.onActiveTint : theme.colors.onSurface
                Layout.alignment: Qt.AlignVCenter
            }
            Text {
                text: pad.text
                font: pad.font
                color: !pad.enabled ? theme.colors.onSurfaceVariant : pad.selected ? theme.colors.onActiveTint : theme.colors.onSurface
                textFormat: Text.PlainText
                Layout.fillWidth: pad.iconName.length > 0
                horizontalAlignment: pad.iconName.length > 0 ? Text.AlignLeft : Text.AlignHCenter
            }
        }
        background: Rectangle {
            implicitHeight: pad.minHeight
            radius: 8
            color: !pad.enabled ? theme.colors.surfaceSoft : pad.selected ? theme.colors.activeTint : theme.colors.surfaceContainerHighest
            border.width: 1
            border.color: pad.selected || (pad.enabled && (pad.visualFocus || pad.hovered)) ? theme.colors.activeOutline
                : theme.colors.outlineVariant
        }
    }

    RowLayout {
        Layout.fillWidth: true
        Text {
            text: "外设调用"
            font.family: theme.fontFamily
            font.pixelSize: 13
            font.weight: Font.DemiBold
            color: theme.colors.onSurface
            Layout.fillWidth: true
        }
        Pad {
            objectName: "mappingPad"
            visible: block.look.showMapping === true
            text: "⌘↔Ctrl"
            minHeight: 30
            font.pixelSize: 12
            selected: block.look.mappingSelected === true
            enabled: block.look.mappingEnabled === true
            ToolTip.visible: hovered
            ToolTip.text: "Ctrl ↔ Cmd 习惯映射"
            onClicked: if (block.onPress) block.onPress("mapping")
        }
    }
    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        Pad {
            objectName: "keyboardPad"
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            text: "键盘"
            iconName: "keyboard"
            selected: block.look.keyboardSelected === true
            enabled: block.look.keyboardEnabled === true
            onClicked: if (block.onPress) block.onPress("keyboard")
        }
        Pad {
            objectName: "mousePad"
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            text: "鼠标"
            iconName: "mouse"
            selected: block.look.mouseSelected === true
            enabled: block.look.mouseEnabled === true
            onClicked: if (block.onPress) block.onPress("mouse")
        }
    }
    Text {
        objectName: "peripheralStatus"
        visible: text.length > 0
        text: block.look.status || ""
        font.family: theme.fontFamily
        font.pixelSize: 12
        color: theme.colors.onSurfaceVariant
        textFormat: Text.PlainText
    }
}
