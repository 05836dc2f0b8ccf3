import QtQuick
import QtQuick.Layouts
import "../controls"

// A card of the host page, 16 units of inner space around its column.
AssistantCard {
    default property alias content: body.data
    property alias spacing: body.spacing
    implicitHeight: body.implicitHeight + 32
    ColumnLayout {
        id: body
        x: 16
        y: 16
        width: parent.width - 32
        spacing: 8
    }
}
