import QtQuick

// An online device that shares nothing, as a place to send files to.
Rectangle {
    id: chip
    property string deviceName
    property string platform

    radius: 10
    color: theme.colors.surfaceContainerLow
    border.width: 1
    border.color: theme.colors.outlineVariant
    implicitWidth: Math.min(188, name.implicitWidth + 24)
    implicitHeight: Math.max(44, name.implicitHeight + 16)

    SharedPoolDeviceName {
        id: name
        x: 12
        anchors.verticalCenter: parent.verticalCenter
        width: chip.width - 24
        name: chip.deviceName
        platform: chip.platform
    }
}
