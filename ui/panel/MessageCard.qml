import QtQuick
import Calmora

// A card with an icon, a title and a message.
Card {
    property alias icon: row.icon
    property alias title: row.title
    property alias text: row.text

    MessageRow {
        id: row
    }
}
