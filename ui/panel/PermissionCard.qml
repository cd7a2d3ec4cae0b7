import QtQuick
import Calmora

// Microphone access is denied. There is no settings pane to open here, so no button.
MessageCard {
    icon: "IconAlert"
    title: "Microphone access is off"
    text: PlatformTexts.permissionMessage
}
