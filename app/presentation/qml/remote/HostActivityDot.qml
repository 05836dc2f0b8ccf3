import QtQuick

// The live dot of an active session: pulses between full and 0.45 opacity, 850 ms each way;
// steady at full opacity while animations are off.
Rectangle {
    id: dot
    objectName: "hostActivityDot"
    property bool animate: true
    readonly property bool pulsing: pulse.running
    width: 8
    height: 8
    radius: 4
    SequentialAnimation {
        id: pulse
        running: dot.animate && dot.visible
        loops: Animation.Infinite
        NumberAnimation { target: dot; property: "opacity"; from: 1.0; to: 0.45; duration: 850; easing.type: Easing.InOutSine }
        NumberAnimation { target: dot; property: "opacity"; from: 0.45; to: 1.0; duration: 850; easing.type: Easing.InOutSine }
        onRunningChanged: if (!running) dot.opacity = 1.0
    }
}
