import QtQuick
import Calmora

BrandButton {
    variant: "secondary"
}
