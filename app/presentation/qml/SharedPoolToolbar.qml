import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import "controls"

// Search, refresh, grid or list, the name-conflict policy and "添加共享" in one row; under it
// the breadcrumb while a folder is open. It keeps no state: every change goes out as a signal.
ColumnLayout {
    id: toolbar
    property string query: ""
    property bool grid: true
    property string policy: "rename"
    property var policies: []      // [{value, label}]
    property bool canAdd: true     // no share is being published
    property var crumbs: []        // [{label, depth, enabled}]

    signal searchEdited(string text)
    signal refreshRequested()
    signal gridRequested(bool grid)
    signal policyChosen(string policy)
    signal addFileRequested()
    signal addFolderRequested()
    signal goTo(int depth)

    readonly property string policyLabel: {
        for (const entry of policies) if (entry.value === policy) return entry.label;
        return "";
    }
    spacing: 4

    component IconButton: ToolButton {
        id: button
        property string glyph
        property string tip
        implicitWidth: 30
        implicitHeight: 30
        ToolTip.visible: hovered
        ToolTip.text: tip
        ToolTip.delay: 500
        Accessible.name: tip
        contentItem: AssistantIcon { name: button.glyph; size: 16 }
        background: Rectangle {
            radius: 6
            color: button.hovered ? theme.colors.muted : "transparent"
        }
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: 8

        TextField {
            id: search
            objectName: "poolSearch"
            Layout.fillWidth: true
            implicitHeight: 34
            leftPadding: 32
            text: toolbar.query
            placeholderText: "搜索共享项目"
            placeholderTextColor: theme.colors.onSurfaceVariant
            color: theme.colors.onSurface
            font.family: theme.fontFamily
            font.pixelSize: 13
            inputMethodHints: Qt.ImhNoPredictiveText
            onTextEdited: toolbar.searchEdited(text)
            onAccepted: toolbar.searchEdited(text)
            background: Rectangle {
                radius: 8
                color: theme.colors.muted
                border.width: search.activeFocus ? 1 : 0
                border.color: theme.colors.primary
            }
            AssistantIcon {
                x: 10
                anchors.verticalCenter: parent.verticalCenter
                name: "search"
                size: 16
            }
        }
        IconButton {
            objectName: "poolRefresh"
            glyph: "refresh"
            tip: "刷新"
            onClicked: toolbar.refreshRequested()
        }
        IconButton {
            objectName: "poolViewToggle"
            glyph: toolbar.grid ? "list" : "grid"
            tip: toolbar.grid ? "切换到列表" : "切换到网格"
            onClicked: toolbar.gridRequested(!toolbar.grid)
        }
        IconButton {
            id: policyButton
            objectName: "poolPolicy"
            glyph: "tuning"
            tip: "同名处理 · " + toolbar.policyLabel
            onClicked: policyMenu.popup(policyButton, 0, policyButton.height)
            AssistantMenu {
                id: policyMenu
                Repeater {
                    model: toolbar.policies
                    delegate: AssistantMenuItem {
                        required property var modelData
                        objectName: "policy_" + modelData.value
                        text: modelData.label
                        checkable: true
                        checked: modelData.value === toolbar.policy
                        onTriggered: toolbar.policyChosen(modelData.value)
                    }
                }
            }
        }
        Button {
            id: addButton
            objectName: "poolAdd"
            enabled: toolbar.canAdd
            implicitHeight: 34
            leftPadding: 12
            rightPadding: 12
            ToolTip.visible: hovered
            ToolTip.text: "添加共享"
            ToolTip.delay: 500
            Accessible.name: "添加共享"
            onClicked: addMenu.popup(addButton, 0, addButton.height)
            contentItem: Row {
                spacing: 6
                AssistantIcon {
                    anchors.verticalCenter: parent.verticalCenter
                    name: "plus"
                    size: 18
                    color: addButton.enabled ? theme.colors.onPrimary : theme.colors.onSurfaceVariant
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: "添加共享"
                    font.family: theme.fontFamily
                    font.pixelSize: 13
                    color: addButton.enabled ? theme.colors.onPrimary : theme.colors.onSurfaceVariant
                }
            }
            background: Rectangle {
                radius: 8
                color: addButton.enabled ? theme.colors.primary : theme.colors.muted
            }
            AssistantMenu {
                id: addMenu
                AssistantMenuItem {
                    objectName: "addFile"
                    text: "选择文件"
                    onTriggered: toolbar.addFileRequested()
                }
                AssistantMenuItem {
                    objectName: "addFolder"
                    text: "选择文件夹"
                    onTriggered: toolbar.addFolderRequested()
                }
            }
        }
    }
    SharedPoolBreadcrumb {
        objectName: "poolBreadcrumb"
        Layout.fillWidth: true
        visible: toolbar.crumbs.length > 0
        entries: toolbar.crumbs
        onGoTo: function (depth) { toolbar.goTo(depth) }
    }
}
