import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import "controls"
import "remote"

// The settings destination: five tabs, each a column of cards at most 560 px wide. Every value
// is read from the controller that owns it and every change goes through it.
Flickable {
    id: panel
    objectName: "settingsPanel"
    required property QtObject model
    // The sign-out confirmation of the workspace.
    property var onSignOut: null
    // The remote tab's blocks, each hidden while its object is null: the remote-control
    // preferences section's model, and the device previews (their clearing and its message).
    property QtObject remotePreferences: null
    property QtObject previewCache: null
    readonly property var s: model.settings
    readonly property string tab: model.settingsTab

    contentWidth: width
    contentHeight: column.implicitHeight + 48
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar { policy: panel.contentHeight > panel.height ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff }

    component SettingsCard: AssistantCard {
        default property alias content: body.data
        Layout.fillWidth: true
        implicitHeight: body.implicitHeight + 32
        ColumnLayout {
            id: body
            anchors.fill: parent
            anchors.margins: 16
            spacing: 10
        }
    }
    component Title: Text {
        font.family: theme.fontFamily
        font.pixelSize: 14
        font.weight: Font.DemiBold
        color: theme.colors.onSurface
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
    }
    component Small: Text {
        font.family: theme.fontFamily
        font.pixelSize: 12
        lineHeight: 1.35
        color: theme.colors.onSurfaceVariant
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
    }
    component ErrorLine: Text {
        font.family: theme.fontFamily
        font.pixelSize: 12
        color: theme.colors.error
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        visible: text.length > 0
        textFormat: Text.PlainText
    }
    component Outlined: Button {
        id: outlined
        font.family: theme.fontFamily
        font.pixelSize: 13
        Layout.alignment: Qt.AlignLeft
        contentItem: Text {
            text: outlined.text
            font: outlined.font
            color: outlined.enabled ? theme.colors.primary : theme.colors.onSurfaceVariant
            horizontalAlignment: Text.AlignHCenter
        }
        background: Rectangle {
            implicitHeight: 32
            radius: 8
            color: outlined.hovered && outlined.enabled ? theme.colors.sidebarHover : "transparent"
            border.width: 1
            border.color: outlined.enabled ? theme.colors.outline : theme.colors.outlineVariant
        }
    }
    component TextAction: Button {
        id: textAction
        flat: true
        font.family: theme.fontFamily
        font.pixelSize: 13
        Layout.alignment: Qt.AlignLeft
        contentItem: Text {
            text: textAction.text
            font: textAction.font
            color: textAction.enabled ? theme.colors.primary : theme.colors.onSurfaceVariant
        }
        background: Rectangle { implicitHeight: 32; radius: 8; color: textAction.hovered && textAction.enabled ? theme.colors.sidebarHover : "transparent" }
    }
    // One folder card: its title, the path, the error line and the choose and reset buttons.
    component DirectorySetting: ColumnLayout {
        id: dir
        property string which
        property string title
        property string chooseLabel
        property var folder: ({})
        Layout.fillWidth: true
        spacing: 8
        Title { text: dir.title }
        Text {
            objectName: dir.which + "Path"
            text: dir.folder.path || ""
            Layout.fillWidth: true
            maximumLineCount: 2
            wrapMode: Text.WrapAnywhere
            elide: Text.ElideRight
            font.family: theme.fontFamily
            font.pixelSize: 13
            color: theme.colors.onSurface
            textFormat: Text.PlainText
            HoverHandler { id: pathHover }
            ToolTip.visible: pathHover.hovered
            ToolTip.text: text
        }
        ErrorLine { objectName: dir.which + "Error"; text: dir.folder.error || "" }
        RowLayout {
            spacing: 8
            Outlined {
                objectName: dir.which + "Choose"
                text: dir.chooseLabel
                enabled: !dir.folder.busy
                onClicked: panel.model.chooseFolder(dir.which)
            }
            TextAction {
                objectName: dir.which + "Reset"
                text: "恢复默认"
                enabled: dir.folder.custom === true && !dir.folder.busy
                onClicked: panel.model.resetFolder(dir.which)
            }
        }
    }

    ColumnLayout {
        id: column
        x: 24
        y: 24
        width: Math.min(560, panel.width - 48)
        spacing: 12

        AssistantSegmentedControl {
            objectName: "settingsTabs"
            Layout.fillWidth: true
            entries: [
                { value: "general", label: "通用" },
                { value: "remote", label: "远程控制" },
                { value: "files", label: "文件与传输" },
                { value: "device", label: "设备与权限" },
                { value: "about", label: "关于" }
            ]
            current: panel.tab
            onChange: function (value) { panel.model.setSettingsTab(value) }
        }

        // general
        SettingsCard {
            objectName: "appearanceCard"
            visible: panel.tab === "general" && panel.s.hasAppearance
            Title { text: "外观" }
            AssistantSegmentedControl {
                objectName: "themeModes"
                entries: [
                    { value: "system", label: "跟随系统" },
                    { value: "light", label: "浅色" },
                    { value: "dark", label: "深色" }
                ]
                current: panel.s.themeMode
                onChange: panel.s.themeSaving ? null : function (value) { panel.model.selectTheme(value) }
            }
            ErrorLine {
                objectName: "appearanceError"
                text: panel.s.themeSaveFailed ? "外观设置保存失败，请重试。" : ""
            }
        }

        // remote
        Loader {
            objectName: "remotePreferencesBlock"
            Layout.fillWidth: true
            active: panel.tab === "remote" && panel.remotePreferences !== null
            visible: active
            sourceComponent: DesktopRemotePreferencesSection {
                objectName: "remotePreferencesSection"
                model: panel.remotePreferences
            }
        }
        SettingsCard {
            objectName: "previewCacheCard"
            visible: panel.tab === "remote" && panel.previewCache !== null
            Outlined {
                objectName: "clearPreviews"
                text: "清除设备预览缓存"
                onClicked: panel.previewCache.clearAll()
            }
            Small {
                objectName: "previewMessage"
                visible: text.length > 0
                text: panel.previewCache ? panel.previewCache.message : ""
            }
        }

        // files
        SettingsCard {
            objectName: "downloadFolderCard"
            visible: panel.tab === "files" && panel.s.download.present === true
            DirectorySetting {
                which: "download"
                title: "默认下载目录"
                chooseLabel: "更改目录"
                folder: panel.s.download
            }
        }
        SettingsCard {
            objectName: "receiveFolderCard"
            visible: panel.tab === "files" && panel.s.receive.present === true
            DirectorySetting {
                which: "receive"
                title: "默认接收目录"
                chooseLabel: "更换接收目录"
                folder: panel.s.receive
            }
            Small { text: "直接发到本机的文件会保存到默认接收目录并自动加入共享池，不会共享默认接收目录中的其他原有文件。" }
        }
        SettingsCard {
            objectName: "moveDispositionCard"
            visible: panel.tab === "files" && panel.s.hasMoveDisposition
            Title { text: "移动时原文件处理方式" }
            AssistantSegmentedControl {
                objectName: "moveDispositions"
                entries: [
                    { value: "trash", label: "移入系统回收站" },
                    { value: "permanent", label: "直接删除" }
                ]
                current: panel.s.moveDisposition
                onChange: panel.s.moveSaving ? null : function (value) { panel.model.selectMoveDisposition(value) }
            }
            ErrorLine { objectName: "moveDispositionError"; text: panel.s.moveSaveFailed ? "保存失败，请重试" : "" }
        }
        SettingsCard {
            objectName: "thumbnailCard"
            visible: panel.tab === "files" && panel.s.hasThumbnails
            Outlined {
                objectName: "clearThumbnails"
                text: "清除文件缩略图缓存"
                enabled: !panel.s.thumbnailsClearing
                onClicked: panel.model.clearThumbnails()
            }
            Small {
                objectName: "thumbnailMessage"
                visible: text.length > 0
                text: panel.s.thumbnailMessage || ""
            }
        }
        SettingsCard {
            objectName: "cloudRelayCard"
            visible: panel.tab === "files"
            AssistantSettingSwitch {
                objectName: "cloudRelaySwitch"
                Layout.fillWidth: true
                label: "允许临时云端中转"
                value: panel.s.cloudRelay
                enabled: !panel.s.busy
                onChange: panel.s.busy ? null : function (value) { panel.model.setCloudRelay(value) }
            }
            Small { text: "文件最多 512 MB，临时副本 24 小时后过期。" }
            Rectangle { Layout.fillWidth: true; height: 1; color: theme.colors.outlineVariant }
            Small { text: "仅共享你选择的目录。" }
        }

        // device
        SettingsCard {
            objectName: "permissionCard"
            visible: panel.tab === "device" && panel.model.permissions.present === true
            RemoteControlPermissionSection { model: panel.model; Layout.fillWidth: true }
        }
        SettingsCard {
            objectName: "deviceNameCard"
            visible: panel.tab === "device"
            RowLayout {
                Layout.fillWidth: true
                Text {
                    text: "本机设备名"
                    Layout.fillWidth: true
                    font.family: theme.fontFamily
                    font.pixelSize: 13
                    color: theme.colors.onSurface
                }
                Text {
                    objectName: "deviceName"
                    text: panel.s.deviceName
                    Layout.maximumWidth: 300
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font.family: theme.fontFamily
                    font.pixelSize: 13
                    color: theme.colors.onSurfaceVariant
                    textFormat: Text.PlainText
                }
            }
            ColumnLayout {
                objectName: "preloginSection"
                visible: panel.s.hasPrelogin === true
                Layout.fillWidth: true
                spacing: 8
                readonly property var p: panel.s.prelogin || ({})
                AssistantSettingSwitch {
                    objectName: "preloginSwitch"
                    Layout.fillWidth: true
                    label: "开机登录前显示在线状态"
                    description: "登录桌面后才可远程控制。"
                    value: parent.p.on === true
                    enabled: parent.p.canChange === true
                    onChange: parent.p.canChange === true ? function (value) { panel.model.setPrelogin(value) } : null
                }
                ProgressBar {
                    objectName: "preloginProgress"
                    visible: parent.p.busy === true
                    Layout.fillWidth: true
                    indeterminate: true
                    Accessible.name: "登录前在线状态更新中"
                    palette.highlight: theme.colors.primary
                }
                Small {
                    objectName: "preloginMessage"
                    visible: text.length > 0
                    text: parent.p.message || ""
                }
                TextAction {
                    objectName: "preloginRetry"
                    visible: parent.p.retry === true
                    text: "重试"
                    onClicked: panel.model.retryPrelogin()
                }
            }
        }

        // about
        SettingsCard {
            objectName: "aboutCard"
            visible: panel.tab === "about"
            RowLayout {
                spacing: 14
                AssistantBrandIcon { edge: 64 }
                ColumnLayout {
                    spacing: 2
                    Text {
                        text: "Velmora助手"
                        font.family: theme.fontFamily
                        font.pixelSize: 16
                        font.weight: Font.DemiBold
                        color: theme.colors.onSurface
                    }
                    Small { objectName: "aboutVersion"; text: "版本 " + panel.s.version }
                    Small { objectName: "aboutBuildTime"; text: "构建 " + panel.s.buildTime }
                }
            }
            Loader {
                objectName: "aboutUpdatePanel"
                Layout.fillWidth: true
                active: typeof updates !== "undefined" && updates !== null
                visible: active
                source: "UpdatePanel.qml"
            }
            TextAction {
                objectName: "signOutButton"
                text: "退出登录…"
                enabled: !panel.s.busy
                onClicked: if (panel.onSignOut) panel.onSignOut()
            }
        }
    }
}
