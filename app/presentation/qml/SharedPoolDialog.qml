import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T

// The pool page's dialogs, drawn from the page's dialog queue: a title, lines of text, options
// to choose one of (disabled where they cannot be taken) with a note under them, and buttons in
// their order, a filled one being the default. Every answer, a dismissal too, goes back with the
// serial of the dialog it answers. Names come from other devices: plain text.
Dialog {
    id: dialog
    objectName: "poolDialog"
    // The queue's current dialog: {serial, kind, title, lines, options, note, buttons}, or {}.
    property var shown: ({})
    signal answered(int serial, string id)

    readonly property int serial: shown.serial || 0
    readonly property var lines: shown.lines || []
    readonly property var options: shown.options || []
    readonly property var buttons: shown.buttons || []
    readonly property string defaultId: {
        for (const b of buttons)
            if (b.style === "filled") return b.id;
        return "";
    }

    function choose(id) {
        if (serial > 0) answered(serial, id);
    }

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    modal: true
    focus: true
    width: Math.min(420, (parent ? parent.width : 452) - 32)
    padding: 20
    topPadding: 12
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    onSerialChanged: {
        if (serial > 0 && !opened) open();
        else if (serial === 0 && opened) close();
    }
    Component.onCompleted: {
        theme.paint(this)  // no palette reaches a popup from its page
        if (serial > 0) open()
    }
    // A dialog closed by Escape or a press outside is dismissed; one closed because it was
    // answered has already gone from the queue.
    onClosed: {
        if (serial > 0) answered(serial, "");
    }

    background: Rectangle {
        radius: 14
        color: theme.colors.surface
        border.width: 1
        border.color: theme.colors.outlineVariant
    }
    header: Text {
        objectName: "poolDialogTitle"
        text: dialog.shown.title || ""
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        leftPadding: 20
        rightPadding: 20
        topPadding: 20
        font.family: theme.fontFamily
        font.pixelSize: 16
        font.weight: Font.DemiBold
        color: theme.colors.onSurface
    }
    // Positioners, not layouts: the repeaters replace their items whenever another dialog of the
    // queue takes this one's place.
    contentItem: Column {
        id: body
        spacing: 8
        focus: true
        Keys.onReturnPressed: if (dialog.defaultId !== "") dialog.choose(dialog.defaultId)
        Keys.onEnterPressed: if (dialog.defaultId !== "") dialog.choose(dialog.defaultId)

        Repeater {
            model: dialog.lines
            Text {
                required property var modelData
                objectName: "poolDialogLine"
                width: body.width
                text: modelData.text
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.family: theme.fontFamily
                font.pixelSize: 13
                color: modelData.warning ? theme.colors.error : theme.colors.onSurfaceVariant
            }
        }
        Repeater {
            model: dialog.options
            ItemDelegate {
                id: option
                required property var modelData
                objectName: "poolDialogOption_" + modelData.id
                x: -8
                width: body.width + 16
                enabled: modelData.enabled
                implicitHeight: 40
                leftPadding: 8
                rightPadding: 8
                contentItem: Text {
                    text: option.modelData.label
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    verticalAlignment: Text.AlignVCenter
                    font.family: theme.fontFamily
                    font.pixelSize: 13
                    color: option.enabled ? theme.colors.onSurface : theme.colors.onSurfaceVariant
                    opacity: option.enabled ? 1 : 0.6
                }
                background: Rectangle {
                    radius: 8
                    color: option.hovered && option.enabled ? theme.colors.muted : "transparent"
                }
                onClicked: dialog.choose(modelData.id)
            }
        }
        Text {
            objectName: "poolDialogNote"
            visible: text.length > 0
            width: body.width
            topPadding: 8
            bottomPadding: 8
            text: dialog.shown.note || ""
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.family: theme.fontFamily
            font.pixelSize: 13
            color: theme.colors.onSurfaceVariant
        }
    }
    footer: Item {
        visible: dialog.buttons.length > 0
        implicitHeight: visible ? buttonRow.implicitHeight + 16 : 0
        Row {
            id: buttonRow
            anchors.right: parent.right
            anchors.rightMargin: 16
            spacing: 8
            Repeater {
                model: dialog.buttons
                Button {
                    id: button
                    required property var modelData
                    objectName: "poolDialogButton_" + modelData.id
                    readonly property bool filled: modelData.style === "filled"
                    text: modelData.label
                    flat: !filled
                    font.family: theme.fontFamily
                    font.pixelSize: 13
                    contentItem: Text {
                        text: button.text
                        font: button.font
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        color: button.filled ? theme.colors.onPrimary
                                             : button.modelData.style === "error" ? theme.colors.error
                                                                                  : theme.colors.primary
                    }
                    background: Rectangle {
                        implicitHeight: 32
                        implicitWidth: 64
                        radius: 8
                        color: button.filled ? theme.colors.primary
                                             : button.hovered ? theme.colors.muted : "transparent"
                    }
                    onClicked: dialog.choose(modelData.id)
                }
            }
        }
    }
}
