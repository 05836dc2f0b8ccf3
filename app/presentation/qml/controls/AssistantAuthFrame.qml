import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The sign-in card: brand, "Velmora助手", then the title or the switch between the two ways of
// signing in, the subtitle and the panel's content, centred in a scrolling area.
Flickable {
    id: frame
    property string title
    property string subtitle
    property var qrMode: undefined          // undefined: show the title; else the switch
    property var onToggleMode: null
    default property alias content: body.data

    contentWidth: width
    contentHeight: Math.max(height, card.height + 48)
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar { policy: frame.contentHeight > frame.height ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff }

    AssistantCard {
        id: card
        anchors.horizontalCenter: parent.horizontalCenter
        y: Math.max(24, (frame.height - height) / 2)
        width: Math.min(frame.width - 48, 420)
        height: column.implicitHeight + 40

        ColumnLayout {
            id: column
            anchors.fill: parent
            anchors.margins: 20
            spacing: 0

            AssistantBrandIcon { edge: 64; Layout.alignment: Qt.AlignHCenter }
            Text {
                text: "Velmora助手"
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 10
                font.family: theme.fontFamily
                font.pixelSize: 24
                font.bold: true
                color: theme.colors.onSurface
            }
            Text {
                visible: frame.qrMode === undefined
                text: frame.title
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 8
                font.family: theme.fontFamily
                font.pixelSize: 13
                font.bold: true
                color: theme.colors.onSurface
            }
            AssistantSegmentedControl {
                objectName: "signInModeSwitch"
                visible: frame.qrMode !== undefined
                Layout.alignment: Qt.AlignHCenter
                Layout.maximumWidth: column.width
                Layout.topMargin: 8
                entries: [{ value: true, label: "扫码登录" }, { value: false, label: "账号密码" }]
                current: frame.qrMode === true
                onChange: frame.onToggleMode ? function (value) { frame.onToggleMode() } : null
            }
            Text {
                visible: frame.subtitle.length > 0
                text: frame.subtitle
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 12
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                Layout.fillWidth: true
                font.family: theme.fontFamily
                font.pixelSize: 12
                lineHeight: 1.45
                color: theme.colors.secondary
                textFormat: Text.PlainText
            }
            ColumnLayout {
                id: body
                Layout.fillWidth: true
                Layout.topMargin: 20
                spacing: 12
            }
        }
    }
}
