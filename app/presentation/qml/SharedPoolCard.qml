import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import "controls"

// One pool item: its icon or thumbnail, its name and second line, and its menu. A click opens
// it, a secondary click opens the menu at the pointer, a primary-button drag carries its key
// under a raised name label. Names come from other devices: plain text.
Rectangle {
    id: card
    property var view: ({})        // shareCardView of the item
    property bool grid: true
    property string thumbnail: ""  // image source, or empty
    property url iconSource: "FileIcon.qml"
    readonly property bool dragging: dragHandler.active && !dragCancelled
    // The drag was taken over by the window host's drag out of the window: it shows and drops
    // nothing more, and has already ended.
    property bool dragCancelled: false
    property int pressedPoint: -1
    readonly property bool menuOpen: menu.opened

    signal opened()
    signal actionChosen(string action)
    signal dragStarted()
    signal dragMoved(point position)        // window coordinates
    signal dragEnded(point position, bool accepted)
    signal pointerDown(int pointId)

    implicitWidth: grid ? 244 : 480
    implicitHeight: body.implicitHeight + 8
    radius: 10
    // A screen reader reads the card as one item by its name.
    Accessible.role: Accessible.ListItem
    Accessible.name: view.name || ""
    color: theme.colors.surfaceContainerLow

    RowLayout {
        id: body
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        anchors.topMargin: 4
        anchors.bottomMargin: 4
        spacing: 8

        Loader {
            id: icon
            objectName: "cardIcon"
            readonly property int edge: card.grid ? 48 : 32
            Layout.preferredWidth: edge
            Layout.preferredHeight: edge
            Layout.topMargin: 4
            Layout.bottomMargin: 4
            source: card.iconSource
        }
        Binding { target: icon.item; property: "name"; value: card.view.name || ""; when: icon.status === Loader.Ready }
        Binding { target: icon.item; property: "mimeType"; value: card.view.mimeType || ""; when: icon.status === Loader.Ready }
        Binding { target: icon.item; property: "isDirectory"; value: !!card.view.isDirectory; when: icon.status === Loader.Ready }
        Binding { target: icon.item; property: "thumbnail"; value: card.thumbnail; when: icon.status === Loader.Ready }
        Binding { target: icon.item; property: "size"; value: icon.edge; when: icon.status === Loader.Ready }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Text {
                id: title
                objectName: "cardName"
                Layout.fillWidth: true
                text: card.view.name || ""
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                font.family: theme.fontFamily
                font.pixelSize: 13
                color: theme.colors.onSurface
                HoverHandler { id: titleHover }
                ToolTip.visible: titleHover.hovered
                ToolTip.text: card.view.name || ""
                ToolTip.delay: 500
            }
            Text {
                objectName: "cardSecondLine"
                Layout.fillWidth: true
                text: card.view.secondLine || ""
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                font.family: theme.fontFamily
                font.pixelSize: 12
                color: theme.colors.secondary
            }
        }

        ToolButton {
            id: menuButton
            objectName: "cardMenuButton"
            Layout.preferredWidth: 30
            Layout.preferredHeight: 30
            ToolTip.visible: hovered
            ToolTip.text: card.view.menuTip || ""
            ToolTip.delay: 500
            contentItem: AssistantIcon { name: "more"; size: 16 }
            background: Rectangle {
                radius: 6
                color: menuButton.hovered ? theme.colors.muted : "transparent"
            }
            onClicked: menu.popup(menuButton, 0, menuButton.height)
        }
    }

    // Ends the drag of that pointer here, as if released where it is, not on any target.
    function cancelDrag(pointId) {
        if (!dragHandler.active || dragCancelled || pointId !== pressedPoint) return;
        dragCancelled = true;
        const at = dragHandler.centroid.scenePosition;
        proxy.parent = card;
        card.dragEnded(Qt.point(at.x, at.y), false);
        // Let go of the pointer; the handler takes the next press afresh.
        dragHandler.enabled = false;
        dragHandler.enabled = true;
    }

    // Primary button: open on a click, report the pointer on every press.
    TapHandler {
        acceptedButtons: Qt.LeftButton
        onTapped: card.opened()
        onPressedChanged: if (pressed) {
            card.pressedPoint = point.id;
            card.pointerDown(point.id);
        }
    }
    // Secondary button: the menu at the pointer, never a drag.
    TapHandler {
        objectName: "cardSecondaryTap"
        acceptedButtons: Qt.RightButton
        onTapped: function (eventPoint) { menu.popup(card, eventPoint.position.x, eventPoint.position.y) }
    }
    DragHandler {
        id: dragHandler
        acceptedButtons: Qt.LeftButton
        target: null
        onActiveChanged: {
            if (active) {
                card.dragCancelled = false;
                proxy.parent = card.Window.contentItem || card;
                proxy.place();
                card.dragStarted();
            } else if (card.dragCancelled) {
                card.dragCancelled = false;
            } else {
                const at = centroid.scenePosition;
                const accepted = proxy.Drag.drop() !== Qt.IgnoreAction;
                proxy.parent = card;
                card.dragEnded(Qt.point(at.x, at.y), accepted);
            }
        }
        onCentroidChanged: if (active && !card.dragCancelled) {
            proxy.place();
            card.dragMoved(Qt.point(centroid.scenePosition.x, centroid.scenePosition.y));
        }
    }

    // The raised label that follows the pointer with its top-left corner.
    Rectangle {
        id: proxy
        objectName: "cardDragProxy"
        visible: card.dragging
        z: 1000
        width: Math.min(236, proxyText.implicitWidth + 24)
        height: proxyText.implicitHeight + 24
        radius: 10
        color: theme.colors.surfaceSoft
        border.width: 1
        border.color: theme.colors.outlineVariant
        Drag.active: card.dragging
        Drag.keys: ["sharedPoolItem"]
        Drag.source: card
        Drag.hotSpot: Qt.point(0, 0)
        property string itemKey: card.view.key || ""
        function place() {
            const p = dragHandler.centroid.scenePosition;
            const local = parent.mapFromItem(null, p.x, p.y);
            x = local.x;
            y = local.y;
        }
        Rectangle {
            // Elevation: a soft shadow one step below.
            z: -1
            anchors.fill: parent
            anchors.topMargin: 2
            anchors.bottomMargin: -2
            radius: 10
            color: "#1F0F172A"
        }
        Text {
            id: proxyText
            x: 12
            y: 12
            width: Math.min(implicitWidth, 236 - 24)
            text: card.view.name || ""
            textFormat: Text.PlainText
            elide: Text.ElideRight
            maximumLineCount: 1
            font.family: theme.fontFamily
            font.pixelSize: 13
            color: theme.colors.onSurface
        }
    }

    AssistantMenu {
        id: menu
        objectName: "cardMenu"
        Repeater {
            model: card.view.actions || []
            delegate: AssistantMenuItem {
                required property var modelData
                objectName: "cardAction_" + modelData.action
                text: modelData.label
                onTriggered: card.actionChosen(modelData.action)
            }
        }
    }
}
