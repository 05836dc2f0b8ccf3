import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Velmora 1.0
import "controls"

// Another device's image files one at a time: fitted into the dialog, zoom by wheel or pinch,
// pan by dragging (both start afresh for every image), previous and next among the images
// around it, download and close. `model` is a SharedPoolImageViewerModel.
Popup {
    Component.onCompleted: theme.paint(this)  // no palette reaches a popup from its page
    id: viewer
    property var model: null
    signal dismissed()

    parent: T.Overlay.overlay
    x: Math.max(16, ((parent ? parent.width : 0) - width) / 2)
    y: Math.max(16, ((parent ? parent.height : 0) - height) / 2)
    width: Math.min(1000, (parent ? parent.width : 1032) - 32)
    height: Math.min(680, (parent ? parent.height : 712) - 32)
    modal: true
    focus: true
    padding: 0
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    onModelChanged: if (model) picture.picture = model.picture
    onClosed: {
        if (model) model.close();
        dismissed();
    }

    background: Rectangle {
        radius: 14
        color: theme.colors.surface
    }

    contentItem: Item {
        focus: true
        clip: true
        Keys.onPressed: function (event) {
            if (viewer.model && viewer.model.key(event.key, event.modifiers)) event.accepted = true;
        }

        ColumnLayout {
            anchors.fill: parent
            spacing: 0

            RowLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                Layout.topMargin: 8
                Layout.bottomMargin: 8
                spacing: 8
                Text {
                    objectName: "viewerName"
                    Layout.fillWidth: true
                    text: viewer.model ? viewer.model.name : ""
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font.family: theme.fontFamily
                    font.pixelSize: 15
                    font.bold: true
                    color: theme.colors.onSurface
                }
                ViewerButton {
                    objectName: "viewerDownload"
                    glyph: "download"
                    tip: "下载"
                    onClicked: if (viewer.model) viewer.model.download()
                }
                ViewerButton {
                    objectName: "viewerClose"
                    glyph: "close"
                    tip: "关闭"
                    onClicked: viewer.close()
                }
            }
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: 1
                color: theme.colors.outlineVariant
            }
            Rectangle {
                id: body
                Layout.fillWidth: true
                Layout.fillHeight: true
                color: theme.colors.surfaceContainerLow
                // Rounded below like the dialog, square under the divider.
                radius: 14
                Rectangle {
                    width: parent.width
                    height: parent.radius
                    color: parent.color
                }

                RowLayout {
                    anchors.fill: parent
                    anchors.margins: 8
                    spacing: 8
                    ViewerButton {
                        objectName: "viewerPrevious"
                        visible: viewer.model ? viewer.model.arrows : false
                        enabled: viewer.model ? viewer.model.canPrevious : false
                        glyph: "chevronLeft"
                        tip: "上一张"
                        onClicked: viewer.model.previous()
                    }
                    Item {
                        id: area
                        objectName: "viewerArea"
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        clip: true

                        BusyIndicator {
                            objectName: "viewerSpinner"
                            anchors.centerIn: parent
                            running: visible
                            visible: viewer.model ? viewer.model.loading : false
                        }
                        Text {
                            objectName: "viewerMessage"
                            anchors.centerIn: parent
                            width: Math.min(implicitWidth, area.width - 32)
                            visible: text.length > 0
                            text: viewer.model ? viewer.model.message : ""
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            horizontalAlignment: Text.AlignHCenter
                            font.family: theme.fontFamily
                            font.pixelSize: 13
                            color: theme.colors.secondary
                        }
                        // The zoom-and-pan stage; it starts afresh whenever the image key changes.
                        Item {
                            id: stage
                            objectName: "viewerStage"
                            property string imageKey: viewer.model ? viewer.model.imageKey : ""
                            width: area.width
                            height: area.height
                            visible: viewer.model ? viewer.model.hasPicture : false
                            onImageKeyChanged: {
                                scale = 1;
                                x = 0;
                                y = 0;
                            }
                            SharedPoolPicture {
                                id: picture
                                objectName: "viewerPicture"
                                anchors.fill: parent
                            }
                            Connections {
                                target: viewer.model
                                function onChanged() { picture.picture = viewer.model.picture }
                            }
                            Component.onCompleted: if (viewer.model) picture.picture = viewer.model.picture
                            PinchHandler {
                                target: stage
                                minimumScale: 1
                                maximumScale: 8
                                minimumRotation: 0
                                maximumRotation: 0
                            }
                            DragHandler {
                                target: stage
                            }
                            WheelHandler {
                                target: stage
                                property: "scale"
                                acceptedModifiers: Qt.NoModifier
                            }
                        }
                    }
                    ViewerButton {
                        objectName: "viewerNext"
                        visible: viewer.model ? viewer.model.arrows : false
                        enabled: viewer.model ? viewer.model.canNext : false
                        glyph: "chevronRight"
                        tip: "下一张"
                        onClicked: viewer.model.next()
                    }
                }
            }
        }
    }

    component ViewerButton: ToolButton {
        id: button
        property string glyph
        property string tip
        implicitWidth: 30
        implicitHeight: 30
        focusPolicy: Qt.NoFocus
        ToolTip.visible: hovered
        ToolTip.text: tip
        ToolTip.delay: 500
        Accessible.name: tip
        contentItem: AssistantIcon {
            name: button.glyph
            size: 16
            color: button.enabled ? theme.colors.onSurfaceVariant : theme.colors.outlineVariant
        }
        background: Rectangle {
            radius: 6
            color: button.hovered && button.enabled ? theme.colors.muted : "transparent"
        }
    }
}
