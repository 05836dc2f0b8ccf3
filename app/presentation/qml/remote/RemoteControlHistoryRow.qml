import QtQuick
import QtQuick.Layouts
import "../controls"

// One ended host session: green with a check when it ran and ended normally, otherwise in the
// error colour with an information glyph.
Item {
    id: row
    objectName: "historyRow"
    property var entry: ({})
    readonly property bool succeeded: entry.succeeded === true
    readonly property color tone: succeeded ? theme.colors.success : theme.colors.error
    // A positioner places it by its own height: the layout inside only follows the width.
    implicitHeight: layout.implicitHeight

    RowLayout {
        id: layout
        width: row.width
        spacing: 10
        AssistantIcon {
            objectName: "historyGlyph"
            name: row.succeeded ? "success" : "info"
            size: 18
            color: row.tone
            Layout.alignment: Qt.AlignTop
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            HostText {
                objectName: "historyTitle"
                text: row.entry.title || ""
                color: theme.colors.onSurface
                elide: Text.ElideRight
                wrapMode: Text.NoWrap
            }
            HostText {
                objectName: "historySubtitle"
                role: "small"
                text: row.entry.subtitle || ""
            }
        }
        Text {
            objectName: "historyOutcome"
            text: row.entry.outcome || ""
            textFormat: Text.PlainText
            font.family: theme.fontFamily
            font.pixelSize: 12
            color: row.tone
            Layout.alignment: Qt.AlignTop
        }
    }
}
