import QtQuick
import Calmora

// A caption above a group of controls.
BrandText {
    size: 11.5
    weight: Font.Medium
    color: Theme.muted
}
