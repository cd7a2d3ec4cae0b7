import QtQuick
import Calmora

// Text in the brand font at a fixed pixel size. Plain text unless told otherwise: data shown
// here (names, addresses, messages) must never be read as markup.
Text {
    property real size: 12
    property int weight: Font.Normal

    font: Theme.brandFont(size, weight)
    color: Theme.ink
    textFormat: Text.PlainText
}
