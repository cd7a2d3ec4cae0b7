import QtQuick
import Calmora

BrandButton {
    variant: "prominent"
}
