import QtQuick
import Calmora

// A round account picture over the name's initial on a soft accent circle.
Rectangle {
    id: avatar

    property url url
    property string name
    property real size: 22

    width: size
    height: size
    radius: size / 2
    color: Theme.accentSoft

    BrandText {
        anchors.centerIn: parent
        text: picture.initial
        size: avatar.size * 0.45
        weight: Font.DemiBold
        color: Theme.accent
    }
    AvatarPicture {
        id: picture
        anchors.fill: parent
        source: avatar.url
        name: avatar.name
    }
    Rectangle {
        anchors.fill: parent
        radius: width / 2
        color: "transparent"
        border.color: Theme.hairline
        border.width: 1
    }
}
