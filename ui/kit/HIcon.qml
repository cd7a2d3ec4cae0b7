import QtQuick
import QtQuick.Window
import Calmora

// One of our icons, square, tinted `color` (or in its own colours when `tinted` is false).
Image {
    id: icon

    property string name
    property real size: 16
    property color color: Theme.ink
    property bool tinted: true

    width: size
    height: size
    sourceSize.width: Math.ceil(size * Screen.devicePixelRatio)
    sourceSize.height: Math.ceil(size * Screen.devicePixelRatio)
    fillMode: Image.Stretch
    smooth: true
    source: name === "" ? "" : (tinted ? Theme.iconUrl(name, color) : Theme.artworkUrl(name))
    Accessible.ignored: true
}
