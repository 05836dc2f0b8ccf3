import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import "controls"
import "remote"

// The device stage of one computer: its screen picture with the remote-desktop button, the
// quick controls, this computer's shares and a short transfer summary.
Flickable {
    id: panel
    objectName: "overviewPanel"
    required property QtObject model
    // How much larger than 14 px the user's text scale draws 14-px text, as a factor.
    property real textScale: 1.0
    readonly property var o: model.overview
    // The computers model (DesktopRemoteComputersModel), whose look of the overview computer's
    // picture is shown large; without it the picture is drawn from the overview's own fields.
    property QtObject computers: null
    readonly property var previewLook: {
        if (computers) {
            computers.revision;
            const look = computers.preview(o.key || "");
            if (look.present) return look;
        }
        const waiting = o.waitingForLogin === true;
        const sleeping = o.offline === true && !waiting;
        return {
            windows: o.icon === "window",
            unavailable: waiting || sleeping,
            glyph: sleeping ? "power" : waiting ? "lock" : (o.icon || "laptop"),
            badgeText: waiting ? "等待登录" : sleeping ? "离线可唤醒" : "在线",
            badgeColor: waiting ? "#FFFBBF24" : sleeping ? "#FFFFFFFF" : "#FFBBF7D0",
            picture: ""
        };
    }

    contentWidth: width
    contentHeight: column.implicitHeight + 48
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar { policy: panel.contentHeight > panel.height ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff }

    component StageCard: AssistantCard {
        id: card
        property string title
        default property alias content: body.data
        property alias actions: actionRow.data
        implicitHeight: cardColumn.implicitHeight + 32
        ColumnLayout {
            id: cardColumn
            anchors.fill: parent
            anchors.margins: 16
            spacing: 8
            Flow {
                Layout.fillWidth: true
                spacing: 8
                Text {
                    id: cardTitle
                    text: card.title
                    width: Math.min(implicitWidth, parent.width)
                    elide: Text.ElideRight
                    font.family: theme.fontFamily
                    font.pixelSize: 14
                    font.weight: Font.DemiBold
                    color: theme.colors.onSurface
                }
                // From the title's width, not its own place: a spacer that once wrapped would stay wrapped.
                Item { width: Math.max(0, Math.floor(parent.width - cardTitle.width - actionRow.implicitWidth - 16)); height: 1 }
                Row {
                    id: actionRow
                    spacing: 4
                }
            }
            ColumnLayout {
                id: body
                Layout.fillWidth: true
                spacing: 8
            }
        }
    }

    // Two parts side by side (7 : 5) when wide enough and the text is not enlarged; else stacked.
    component BentoRow: Item {
        id: bento
        property Item first
        property Item second
        readonly property bool sideBySide: width >= 680 && 14 * panel.textScale <= 17
        objectName: "bentoRow"
        implicitHeight: sideBySide ? Math.max(first.implicitHeight, second.implicitHeight)
                                   : first.implicitHeight + 12 + second.implicitHeight
        onFirstChanged: if (first) first.parent = bento
        onSecondChanged: if (second) second.parent = bento
        Binding { target: bento.first; property: "width"; value: bento.sideBySide ? (bento.width - 12) * 7 / 12 : bento.width }
        Binding { target: bento.first; property: "height"; value: bento.first ? bento.first.implicitHeight : 0 }
        Binding { target: bento.second; property: "x"; value: bento.sideBySide ? bento.first.width + 12 : 0 }
        Binding { target: bento.second; property: "y"; value: bento.sideBySide ? 0 : bento.first.implicitHeight + 12 }
        Binding { target: bento.second; property: "width"; value: bento.sideBySide ? (bento.width - 12) * 5 / 12 : bento.width }
        Binding { target: bento.second; property: "height"; value: bento.second ? bento.second.implicitHeight : 0 }
    }

    component SmallText: Text {
        font.family: theme.fontFamily
        font.pixelSize: 12
        color: theme.colors.onSurfaceVariant
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
    }

    component FlatButton: Button {
        id: flat
        property string iconName
        flat: true
        font.family: theme.fontFamily
        font.pixelSize: 13
        leftPadding: 8
        rightPadding: 8
        contentItem: RowLayout {
            spacing: 6
            AssistantIcon { visible: flat.iconName.length > 0; name: flat.iconName; size: 14; color: theme.colors.primary; opacity: flat.enabled ? 1 : 0.4 }
            Text {
                text: flat.text
                font: flat.font
                color: flat.enabled ? theme.colors.primary : theme.colors.onSurfaceVariant
            }
        }
        background: Rectangle { radius: 6; color: flat.hovered ? theme.colors.sidebarHover : "transparent" }
    }

    ColumnLayout {
        id: column
        x: 24
        y: 24
        width: panel.width - 48
        spacing: 12

        AssistantNotice {
            objectName: "overviewNotice"
            Layout.fillWidth: true
            visible: panel.o.notice.length > 0
            level: "warning"
            message: panel.o.notice
            onClose: function () { panel.model.dismissNotice() }
        }
        AssistantNotice {
            objectName: "overviewBusy"
            Layout.fillWidth: true
            visible: (panel.o.busyText || "").length > 0
            level: "info"
            message: panel.o.busyText || ""
        }

        StageCard {
            objectName: "noComputerCard"
            visible: !panel.o.present
            Layout.fillWidth: true
            title: "暂无可连接的在线电脑"
            actions: [
                FlatButton {
                    objectName: "overviewRefresh"
                    text: "刷新设备"
                    iconName: "refresh"
                    enabled: panel.o.canRefresh
                    onClicked: panel.model.refreshDevices()
                }
            ]
        }

        BentoRow {
            objectName: "stageRow"
            visible: panel.o.present
            Layout.fillWidth: true
            first: DesktopScreenPreview {
                id: screen
                objectName: "screenPicture"
                look: panel.previewLook
                statusLabel: panel.o.statusLabel || ""
                cornerColor: theme.colors.canvas
                doubleTapAction: function () { if (panel.o.canConnect) panel.model.connectOverview() }
                Button {
                    id: action
                    objectName: "desktopAction"
                    visible: panel.o.showAction === true
                    enabled: panel.o.actionEnabled === true
                    text: panel.o.buttonLabel || ""
                    font.family: theme.fontFamily
                    font.pixelSize: 13
                    readonly property bool stopping: panel.o.connected === true
                    // Disabled in the neutral colours: a faded blue over the picture reads as enabled.
                    readonly property color ink: !action.enabled ? theme.colors.onSurfaceVariant
                        : action.stopping ? theme.colors.onError : theme.colors.onPrimary
                    contentItem: RowLayout {
                        spacing: 6
                        AssistantIcon {
                            name: action.stopping ? "stop" : "play"
                            size: 14
                            color: action.ink
                        }
                        Text {
                            text: action.text
                            font: action.font
                            color: action.ink
                        }
                    }
                    background: Rectangle {
                        objectName: "desktopActionBackground"
                        radius: 8
                        color: !action.enabled ? theme.colors.muted
                            : action.stopping ? theme.colors.error : theme.colors.primary
                    }
                    onClicked: action.stopping ? panel.model.stopViewer() : panel.model.connectOverview()
                }
            }
            second: StageCard {
                objectName: "quickControls"
                title: "设备速控台"
                actions: [
                    Text {
                        objectName: "savedMark"
                        visible: panel.o.saved === true
                        text: "已保存"
                        font.family: theme.fontFamily
                        font.pixelSize: 12
                        color: theme.colors.onSurfaceVariant
                    },
                    // The computer's menu, as on its tile of the all-devices page.
                    ComputerActionsMenu {
                        objectName: "overviewMenu"
                        readonly property string key: panel.o.key || ""
                        visible: panel.computers !== null && key.length > 0 && look.items !== undefined
                        look: panel.computers && key.length > 0 ? (panel.computers.revision, panel.computers.menu(key)) : ({})
                        act: panel.computers ? function (action) { panel.computers.act(key, action) } : null
                    }
                ]
                DesktopWakeAction {
                    objectName: "overviewWake"
                    visible: panel.o.wake !== undefined
                    wake: panel.o.wake || ({})
                    onPress: function () { panel.model.wakeOverview() }
                }
                SmallText {
                    objectName: "overviewWakeMessage"
                    visible: text.length > 0
                    text: panel.o.wakeMessage || ""
                }
                SmallText {
                    objectName: "peripheralUnavailable"
                    visible: panel.o.peripheralText.length > 0
                    text: panel.o.peripheralText
                }
                PeripheralInputControls {
                    objectName: "peripheralControls"
                    visible: panel.o.peripheral !== undefined && panel.o.showPeripheral === true
                    Layout.fillWidth: true
                    look: panel.o.peripheral || ({})
                    onPress: function (pad) { panel.model.pressPeripheral(pad) }
                }
                RowLayout {
                    objectName: "qualityRow"
                    visible: panel.o.hasQuality
                    Layout.fillWidth: true
                    SmallText { text: "默认画质"; wrapMode: Text.NoWrap }
                    AssistantSelect {
                        objectName: "qualitySelect"
                        Layout.fillWidth: true
                        label: "默认画质"
                        entries: [
                            { value: "best", label: "超清 · 最高 2160p" },
                            { value: "balanced", label: "均衡 · 最高 1440p" },
                            { value: "low", label: "流畅 · 最高 720p" }
                        ]
                        current: panel.o.quality
                        onChange: panel.o.qualityEditable ? function (value) { panel.model.setQuality(value) } : null
                    }
                }
                Flow {
                    Layout.fillWidth: true
                    spacing: 4
                    FlatButton {
                        objectName: "overviewFileSharing"
                        text: "文件共享"
                        iconName: "folder"
                        onClicked: panel.model.navigateFromOverview("fileSharing")
                    }
                    FlatButton {
                        objectName: "overviewRemotePreferences"
                        text: "远控偏好"
                        iconName: "tuning"
                        onClicked: panel.model.navigateFromOverview("remotePreferences")
                    }
                }
            }
        }

        BentoRow {
            objectName: "sharesRow"
            Layout.fillWidth: true
            Layout.topMargin: 4
            first: StageCard {
                id: shares
                objectName: "sharesCard"
                title: "文件共享"
                actions: [
                    FlatButton {
                        objectName: "sharesAdd"
                        text: "+ 添加"
                        enabled: panel.model.canAddFolder
                        onClicked: panel.model.addFolder()
                    },
                    FlatButton {
                        objectName: "sharesManage"
                        text: "管理"
                        onClicked: panel.model.navigateFromOverview("fileSharing")
                    }
                ]
                // Two tiles a line, each half the width less 4 px.
                GridLayout {
                    id: tiles
                    visible: panel.model.sharedFolders.length > 0
                    Layout.fillWidth: true
                    columns: 2
                    columnSpacing: 8
                    rowSpacing: 8
                    Repeater {
                        model: panel.model.sharedFolders.slice(0, 4)
                        delegate: Button {
                            id: tile
                            required property var modelData
                            required property int index
                            objectName: "shareTile" + index
                            Layout.fillWidth: true
                            Layout.preferredWidth: 1
                            Layout.preferredHeight: 38
                            enabled: modelData.enabled
                            text: modelData.name
                            font.family: theme.fontFamily
                            font.pixelSize: 13
                            contentItem: RowLayout {
                                spacing: 6
                                AssistantIcon { name: "folder"; size: 14; opacity: tile.enabled ? 1 : 0.4 }
                                Text {
                                    text: tile.text
                                    font: tile.font
                                    Layout.fillWidth: true
                                    elide: Text.ElideRight
                                    color: tile.enabled ? theme.colors.onSurface : theme.colors.onSurfaceVariant
                                }
                            }
                            background: Rectangle {
                                radius: 8
                                color: theme.colors.surfaceContainerHigh
                                border.width: 1
                                border.color: tile.hovered || tile.visualFocus ? theme.colors.activeOutline : theme.colors.outline
                            }
                            onClicked: panel.model.openFolder(index)
                        }
                    }
                }
                FlatButton {
                    objectName: "addSharedFolder"
                    visible: panel.model.sharedFolders.length === 0
                    text: "添加共享文件夹"
                    iconName: "newFolder"
                    enabled: panel.model.canAddFolder
                    onClicked: panel.model.addFolder()
                }
            }
            second: StageCard {
                objectName: "transferSummary"
                title: "传输活动"
                actions: [
                    FlatButton {
                        objectName: "transfersAll"
                        text: "全部 →"
                        onClicked: panel.model.navigateFromOverview("transfers")
                    }
                ]
                Repeater {
                    model: panel.model.transferSummary
                    delegate: ColumnLayout {
                        required property var modelData
                        required property int index
                        objectName: "transferRow" + index
                        Layout.fillWidth: true
                        spacing: 4
                        RowLayout {
                            Layout.fillWidth: true
                            Text {
                                objectName: "transferName"
                                text: modelData.name
                                Layout.fillWidth: true
                                elide: Text.ElideMiddle
                                font.family: theme.fontFamily
                                font.pixelSize: 13
                                color: theme.colors.onSurface
                            }
                            ToolButton {
                                visible: !modelData.finished
                                implicitWidth: 24
                                implicitHeight: 24
                                padding: 5
                                Accessible.name: "取消"
                                contentItem: AssistantIcon { name: "close"; size: 12 }
                                background: Item {}
                                onClicked: panel.model.cancelTransfer(modelData.id)
                            }
                        }
                        ProgressBar {
                            Layout.fillWidth: true
                            visible: !modelData.finished
                            value: modelData.progress
                        }
                        SmallText { text: modelData.detail }
                    }
                }
                SmallText {
                    objectName: "noTransfers"
                    visible: panel.model.transferSummary.length === 0
                    text: "暂无传输"
                }
            }
        }
    }
}
