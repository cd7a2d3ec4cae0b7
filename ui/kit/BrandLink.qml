import QtQuick
import Calmora

// A link-style text button: accent text, pointing-hand cursor while hovered.
BrandButton {
    variant: "link"
}
