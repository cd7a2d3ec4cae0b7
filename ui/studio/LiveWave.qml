import QtQuick
import Calmora

// A small wave of 22 capsule bars: rippling while `active`, a flat idle row otherwise. Its timer
// runs only while active and the window can be seen.
Item {
    id: wave

    property bool active: false
    property color color: Theme.brand
    property var heights: StudioLogic.waveHeights(width, height, active)
    readonly property real barWidth: Math.max(0, (width - 63) / 22)
    readonly property bool running: ticker.running

    Accessible.ignored: true

    function refresh() {
        heights = StudioLogic.waveHeights(width, height, active);
    }

    onActiveChanged: refresh()
    onWidthChanged: refresh()
    onHeightChanged: refresh()

    Timer {
        id: ticker
        interval: 33
        repeat: true
        running: wave.active && wave.visible && wave.Window.window !== null
                 && wave.Window.window.visible
        onTriggered: wave.refresh()
    }

    Repeater {
        model: 22
        Rectangle {
            required property int index
            readonly property real barHeight: wave.heights[index] || 0
            x: index * (wave.barWidth + 3)
            y: (wave.height - barHeight) / 2
            width: wave.barWidth
            height: barHeight
            radius: width / 2
            color: wave.color
            opacity: wave.active ? 1 : 0.35
        }
    }
}
