import QtQuick
import QtQuick.Controls.Basic
import "../controls"

// The remote-control preferences of the settings: the notice of a failed save above three cards
// of rows, all from the model. A control shows the model's value only and has no change action
// while a save runs; a pick or a toggle is one save, and the control then shows the model's
// value again, the old one when the save was refused.
Column {
    id: section
    required property QtObject model
    readonly property var values: model ? model.values : ({})
    readonly property bool saving: model ? model.saving : true
    readonly property string notice: model ? model.notice : ""
    readonly property var groups: model ? model.groups : []

    spacing: 12

    function changeOf(field) {
        return section.saving ? null : function (value) { section.model.save(field, value) }
    }

    AssistantNotice {
        objectName: "remotePreferencesNotice"
        width: section.width
        visible: section.notice.length > 0
        level: "warning"
        message: section.notice
    }

    Component {
        id: selectRow
        // A label and its drop-down, each half of the width.
        Row {
            readonly property var entry: parent.entry
            Text {
                width: parent.width / 2
                height: choice.height
                text: parent.entry.label
                verticalAlignment: Text.AlignVCenter
                elide: Text.ElideRight
                font.family: theme.fontFamily
                font.pixelSize: 13
                color: theme.colors.onSurface
                textFormat: Text.PlainText
            }
            AssistantSelect {
                id: choice
                objectName: "preferenceSelect_" + parent.entry.field
                width: parent.width / 2
                label: parent.entry.label
                entries: parent.entry.options
                current: section.values[parent.entry.field]
                onChange: section.changeOf(parent.entry.field)
            }
        }
    }
    Component {
        id: switchRow
        AssistantSettingSwitch {
            readonly property var entry: parent.entry
            objectName: "preferenceSwitch_" + entry.field
            label: entry.title
            description: entry.subtitle
            value: section.values[entry.field] === true
            onChange: section.changeOf(entry.field)
        }
    }
    Component {
        id: hintRow
        Text {
            objectName: "preferenceHint"
            text: parent.entry.text
            wrapMode: Text.Wrap
            font.family: theme.fontFamily
            font.pixelSize: 12
            lineHeight: 1.35
            color: theme.colors.onSurfaceVariant
            textFormat: Text.PlainText
        }
    }
    Component {
        id: fixedRow
        // A label and a text the user cannot change here.
        Row {
            objectName: "preferenceFixed"
            readonly property var entry: parent.entry
            Text {
                width: parent.width / 2
                text: parent.entry.label
                elide: Text.ElideRight
                font.family: theme.fontFamily
                font.pixelSize: 13
                color: theme.colors.onSurface
                textFormat: Text.PlainText
            }
            Text {
                width: parent.width / 2
                text: parent.entry.text
                elide: Text.ElideRight
                font.family: theme.fontFamily
                font.pixelSize: 12
                color: theme.colors.onSurfaceVariant
                textFormat: Text.PlainText
            }
        }
    }

    // The groups and their rows never change: only values and flags do, so no control is
    // rebuilt while its own handler runs.
    Repeater {
        model: section.groups
        delegate: AssistantCard {
            id: card
            required property var modelData
            required property int index
            objectName: "remotePreferencesGroup" + index
            width: section.width
            implicitHeight: body.implicitHeight + 32
            Column {
                id: body
                x: 16
                y: 16
                width: card.width - 32
                spacing: 10
                Text {
                    objectName: "preferenceGroupTitle"
                    width: body.width
                    text: card.modelData.title
                    wrapMode: Text.Wrap
                    font.family: theme.fontFamily
                    font.pixelSize: 14
                    font.weight: Font.DemiBold
                    color: theme.colors.onSurface
                    textFormat: Text.PlainText
                }
                Repeater {
                    model: card.modelData.rows
                    delegate: Loader {
                        required property var modelData
                        readonly property var entry: modelData
                        width: body.width
                        sourceComponent: entry.kind === "select" ? selectRow
                            : entry.kind === "switch" ? switchRow
                            : entry.kind === "hint" ? hintRow : fixedRow
                    }
                }
            }
        }
    }
}
