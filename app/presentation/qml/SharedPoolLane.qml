import QtQuick
import QtQuick.Layouts

// One device's lane: its name (and "本机" for this computer) in a column at the left, the
// lane's cards filling the rest.
Rectangle {
    id: lane
    property string deviceName
    property string platform
    property bool local: false
    default property alias content: holder.data

    radius: 10
    color: theme.colors.surface
    implicitHeight: Math.max(nameColumn.implicitHeight, holder.childrenRect.height) + 24

    ColumnLayout {
        id: nameColumn
        x: 12
        y: 12
        width: 136
        spacing: 4
        SharedPoolDeviceName {
            Layout.fillWidth: true
            name: lane.deviceName
            platform: lane.platform
        }
        Text {
            objectName: "laneLocal"
            visible: lane.local
            text: "本机"
            font.family: theme.fontFamily
            font.pixelSize: 12
            color: theme.colors.secondary
        }
    }
    Item {
        id: holder
        objectName: "laneContent"
        x: 12 + 148
        y: 12
        width: Math.max(0, lane.width - x - 12)
        height: childrenRect.height
    }
}
