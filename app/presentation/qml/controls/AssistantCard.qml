import QtQuick

// A flat card on `surface` with 14-px corners and a hairline border; colour changes animate.
Rectangle {
    radius: 14
    color: theme.colors.surface
    border.width: 1
    border.color: theme.colors.outlineVariant
    clip: true
    Behavior on color { ColorAnimation { duration: 200 } }
    Behavior on border.color { ColorAnimation { duration: 200 } }
}
