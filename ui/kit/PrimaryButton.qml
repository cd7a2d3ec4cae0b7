import QtQuick
import Calmora

BrandButton {
    variant: "primary"
}
