import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import "controls"

// The software-update block: version, status, progress, the action and the automatic switch.
ColumnLayout {
    id: panel
    objectName: "updatePanel"
    property var model: updates
    spacing: 6

    Text {
        text: "软件更新"
        font.family: theme.fontFamily
        font.pixelSize: 12
        color: theme.colors.secondary
    }
    Rectangle {
        Layout.fillWidth: true
        implicitHeight: box.implicitHeight + 24
        radius: 8
        color: theme.colors.muted
        ColumnLayout {
            id: box
            anchors.fill: parent
            anchors.margins: 12
            spacing: 6
            RowLayout {
                spacing: 6
                AssistantIcon { name: "refresh"; size: 14; color: theme.colors.primary }
                Text {
                    objectName: "updateCurrentVersion"
                    text: panel.model.currentVersion
                    font.family: theme.fontFamily; font.pixelSize: 13; font.bold: true
                    color: theme.colors.onSurface
                }
            }
            Text {
                objectName: "updateAvailableVersion"
                visible: panel.model.availableVersion.length > 0
                text: panel.model.availableVersion
                font.family: theme.fontFamily; font.pixelSize: 13; font.bold: true
                color: theme.colors.onSurface
            }
            Text {
                objectName: "updateMessage"
                text: panel.model.message
                textFormat: Text.PlainText
                wrapMode: Text.Wrap; Layout.fillWidth: true
                font.family: theme.fontFamily; font.pixelSize: 12; lineHeight: 1.45
                color: theme.colors.secondary
            }
            Text {
                objectName: "updateReleaseNotes"
                visible: panel.model.releaseNotes.length > 0
                text: panel.model.releaseNotes
                textFormat: Text.PlainText
                wrapMode: Text.Wrap; Layout.fillWidth: true
                font.family: theme.fontFamily; font.pixelSize: 12; lineHeight: 1.45
                color: theme.colors.secondary
            }
            ProgressBar {
                objectName: "updateProgress"
                visible: panel.model.downloading
                Layout.fillWidth: true
                indeterminate: panel.model.progress < 0
                value: panel.model.progress < 0 ? 0 : panel.model.progress
                Accessible.name: "更新下载进度"
                palette.highlight: theme.colors.primary
            }
            Text {
                objectName: "updateProgressText"
                visible: panel.model.downloading && panel.model.progressText.length > 0
                text: panel.model.progressText
                font.family: theme.fontFamily; font.pixelSize: 12
                color: theme.colors.secondary
            }
            Button {
                objectName: "updateAction"
                Layout.alignment: Qt.AlignRight
                text: panel.model.actionText
                enabled: panel.model.actionEnabled
                flat: false
                font.family: theme.fontFamily
                onClicked: panel.model.runAction()
            }
            AssistantSettingSwitch {
                objectName: "updateAutomaticSwitch"
                Layout.fillWidth: true
                label: "自动检查并下载更新"
                value: panel.model.automaticUpdates
                onChange: panel.model.switchEnabled ? function(v) { panel.model.setAutomaticUpdates(v) } : null
            }
        }
    }
}
