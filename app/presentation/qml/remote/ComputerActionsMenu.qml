import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import "../controls"

// A computer's "more" button and menu: save at once; unsave and remove only after the
// confirmation's accepting answer. `look` is the menu as the computers model gives it
// ({enabled, tooltip, items: [{action, label, confirm?}]}); `act` takes the chosen action.
// Disabled while the directory still runs an action on the computer, or without `act`.
ToolButton {
    id: button
    objectName: "computerMenuButton"
    property var look: ({})
    property var act: null

    enabled: look.enabled === true && act !== null
    implicitWidth: 30
    implicitHeight: 30
    padding: 7
    Accessible.name: look.tooltip || "管理"
    ToolTip.visible: hovered || visualFocus
    ToolTip.text: look.tooltip || "管理"
    ToolTip.delay: 500
    contentItem: AssistantIcon { name: "more"; size: 16; opacity: button.enabled ? 1 : 0.4 }
    background: Rectangle {
        radius: 6
        color: button.hovered && button.enabled ? theme.colors.muted : "transparent"
        border.width: button.visualFocus ? 1 : 0
        border.color: theme.colors.primary
    }
    onClicked: menu.popup(button, 0, button.height)

    function choose(item) {
        if (item.confirm) {
            confirmation.ask(item);
        } else if (act) {
            act(item.action);
        }
    }

    AssistantMenu {
        id: menu
        objectName: "computerMenu"
        Repeater {
            model: button.look.items || []
            delegate: AssistantMenuItem {
                required property var modelData
                objectName: "computerAction_" + modelData.action
                text: modelData.label
                onTriggered: button.choose(modelData)
            }
        }
    }

    // Asks before an unsave or a removal. Only "删除" / "取消保存" acts; "返回", Escape and a press
    // outside answer no. It goes with its tile, so an answer can never reach a computer that is
    // no longer shown.
    Dialog {
        Component.onCompleted: theme.paint(this)  // no palette reaches a popup from its page
        id: confirmation
        objectName: "computerConfirmation"
        property var item: ({})
        readonly property var texts: item.confirm || ({})

        function ask(entry) {
            item = entry;
            open();
        }
        function answer(yes) {
            const action = item.action;
            close();
            if (yes && button.act) button.act(action);
        }

        parent: T.Overlay.overlay
        anchors.centerIn: parent
        modal: true
        focus: true
        width: Math.min(400, (parent ? parent.width : 432) - 32)
        padding: 20
        topPadding: 12
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        background: Rectangle {
            radius: 14
            color: theme.colors.surface
            border.width: 1
            border.color: theme.colors.outlineVariant
        }
        header: Text {
            objectName: "confirmationTitle"
            text: confirmation.texts.title || ""
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            leftPadding: 20
            rightPadding: 20
            topPadding: 20
            font.family: theme.fontFamily
            font.pixelSize: 15
            font.weight: Font.Bold
            color: theme.colors.onSurface
        }
        contentItem: Text {
            objectName: "confirmationText"
            text: confirmation.texts.text || ""
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.family: theme.fontFamily
            font.pixelSize: 13
            lineHeight: 1.45
            color: theme.colors.onSurface
        }
        footer: Item {
            implicitHeight: answers.implicitHeight + 16
            Row {
                id: answers
                anchors.right: parent.right
                anchors.rightMargin: 16
                spacing: 8
                Button {
                    id: cancelButton
                    objectName: "confirmationCancel"
                    text: confirmation.texts.cancel || "返回"
                    flat: true
                    font.family: theme.fontFamily
                    font.pixelSize: 13
                    contentItem: Text {
                        text: cancelButton.text
                        font: cancelButton.font
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        color: theme.colors.primary
                    }
                    background: Rectangle {
                        implicitHeight: 32
                        implicitWidth: 64
                        radius: 8
                        color: cancelButton.hovered ? theme.colors.muted : "transparent"
                    }
                    onClicked: confirmation.answer(false)
                }
                Button {
                    id: acceptButton
                    objectName: "confirmationAccept"
                    text: confirmation.texts.accept || ""
                    font.family: theme.fontFamily
                    font.pixelSize: 13
                    contentItem: Text {
                        text: acceptButton.text
                        font: acceptButton.font
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        color: theme.colors.onError
                    }
                    background: Rectangle {
                        implicitHeight: 32
                        implicitWidth: 64
                        radius: 8
                        color: theme.colors.error
                        opacity: acceptButton.hovered ? 0.9 : 1
                    }
                    onClicked: confirmation.answer(true)
                }
            }
        }
    }
}
