import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Calmora

// The voice composer: the presets on the left, the shown preset's editor on the right. Every
// edit goes to the store at once; built-in presets cannot be changed.
Item {
    id: composer

    property var model: null
    property var cleaner: null
    property var store: null
    // The preset the editor shows; the live one each time the page is shown.
    property string selectedID: "natural"

    readonly property string activeID: store ? store.activeID : ""
    readonly property var custom: store ? (store.custom, StudioLogic.presets(store).slice(7)) : []
    readonly property var builtIns: StudioLogic.presets(null)
    // Looked up afresh whenever the store or the selection changes.
    readonly property var shown: (store ? store.custom : null, activeID,
                                  StudioLogic.shownPreset(store, selectedID))
    readonly property bool shownLive: shown.id === activeID

    Component.onCompleted: selectedID = activeID

    function write(field, value) {
        StudioLogic.writePreset(store, selectedID, field, value);
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0

        // The presets.
        Rectangle {
            Layout.preferredWidth: 260
            Layout.fillHeight: true
            color: Theme.surface

            ColumnLayout {
                anchors.fill: parent
                spacing: 0

                ColumnLayout {
                    Layout.margins: 16
                    Layout.fillWidth: true
                    spacing: 4
                    BrandText {
                        text: "Voice composer"
                        size: 22
                    }
                    BrandText {
                        text: "Shapes your voice live on every call, after noise removal."
                        size: 12
                        color: Theme.muted
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                }

                ScrollView {
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    contentWidth: availableWidth
                    clip: true

                    ColumnLayout {
                        x: 8
                        width: parent.width - 16
                        spacing: 4

                        SectionLabel {
                            text: "Presets"
                        }
                        Repeater {
                            model: composer.builtIns.length
                            PresetRow {
                                required property int index
                                preset: composer.builtIns[index]
                                selected: preset.id === composer.selectedID
                                live: preset.id === composer.activeID
                                Layout.fillWidth: true
                                onClicked: composer.selectedID = preset.id
                            }
                        }
                        SectionLabel {
                            text: "My presets"
                            Layout.topMargin: 12
                        }
                        BrandText {
                            objectName: "myPresetsHint"
                            visible: composer.custom.length === 0
                            text: "Make your own: pick a preset and choose Duplicate, or click New preset."
                            size: 11
                            color: Theme.muted
                            wrapMode: Text.Wrap
                            Layout.fillWidth: true
                        }
                        Repeater {
                            model: composer.custom.length
                            PresetRow {
                                required property int index
                                preset: composer.custom[index]
                                selected: preset.id === composer.selectedID
                                live: preset.id === composer.activeID
                                Layout.fillWidth: true
                                onClicked: composer.selectedID = preset.id
                            }
                        }
                    }
                }

                SecondaryButton {
                    objectName: "newPreset"
                    text: "New preset"
                    leadingIcon: "IconAdd"
                    iconSize: 14
                    Layout.fillWidth: true
                    Layout.margins: 16
                    onClicked: composer.selectedID = composer.store.createCustom().id
                }
            }
        }

        Rectangle {
            Layout.preferredWidth: 1
            Layout.fillHeight: true
            color: Theme.hairline
        }

        // The editor.
        ScrollView {
            id: editorScroll
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            clip: true

            ColumnLayout {
                id: editor
                x: 28
                y: 28
                width: Math.min(560, editorScroll.availableWidth - 56)
                spacing: 18

                RowLayout {
                    Layout.fillWidth: true
                    spacing: 12

                    BrandText {
                        objectName: "presetTitle"
                        visible: composer.shown.builtIn
                        text: composer.shown.name
                        size: 26
                        elide: Text.ElideRight
                        Layout.fillWidth: true
                    }
                    TextField {
                        id: nameField
                        objectName: "nameField"
                        visible: !composer.shown.builtIn
                        placeholderText: "Preset name"
                        font: Theme.brandFont(26)
                        color: Theme.ink
                        placeholderTextColor: Theme.muted
                        background: Item {}
                        leftPadding: 0
                        Layout.fillWidth: true
                        // Re-bound after each edit: the store's name is what shows.
                        text: composer.shown.name
                        onTextEdited: {
                            composer.write("name", text);
                            text = Qt.binding(function() { return composer.shown.name; });
                        }
                    }
                    PrimaryButton {
                        objectName: "useLive"
                        visible: !composer.shownLive
                        text: "Use live"
                        onClicked: composer.store.activeID = composer.shown.id
                    }
                    Rectangle {
                        objectName: "liveBadge"
                        visible: composer.shownLive
                        implicitWidth: badgeRow.implicitWidth + 24
                        implicitHeight: badgeRow.implicitHeight + 12
                        radius: height / 2
                        color: Theme.accentSoft
                        RowLayout {
                            id: badgeRow
                            anchors.centerIn: parent
                            spacing: 5
                            HIcon {
                                name: "IconCheck"
                                size: 13
                                color: Theme.accent
                            }
                            BrandText {
                                text: "Live on your mic"
                                size: 12
                                weight: Font.Medium
                                color: Theme.accent
                            }
                        }
                    }
                }

                BrandText {
                    objectName: "summary"
                    text: composer.shown.summary
                    size: 13
                    color: Theme.muted
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }

                Card {
                    objectName: "naturalCard"
                    visible: composer.shown.id === "natural"
                    RowLayout {
                        spacing: 10
                        Layout.fillWidth: true
                        HIcon {
                            name: "IconInfo"
                            size: 16
                            Layout.alignment: Qt.AlignTop
                        }
                        BrandText {
                            text: "Natural keeps your voice exactly as it is, with only the noise removed. Pick another preset to shape your sound, or duplicate one to make your own."
                            size: 12
                            wrapMode: Text.Wrap
                            Layout.fillWidth: true
                        }
                    }
                }

                Card {
                    objectName: "toneCard"
                    visible: composer.shown.id !== "natural"
                    enabled: !composer.shown.builtIn
                    SectionLabel {
                        text: "Tone"
                    }
                    VoiceSlider { title: "Bass"; subtitle: "Low end and body"; field: "bass"; from: -1; editor: composer }
                    VoiceSlider { title: "Warmth"; subtitle: "Fullness around 250 Hz. Lower it if you sound muddy"; field: "warmth"; from: -1; editor: composer }
                    VoiceSlider { title: "Clarity"; subtitle: "Presence, so words cut through"; field: "clarity"; from: -1; editor: composer }
                    VoiceSlider { title: "Air"; subtitle: "Sparkle and openness on top"; field: "air"; from: -1; editor: composer }
                }
                Card {
                    objectName: "polishCard"
                    visible: composer.shown.id !== "natural"
                    enabled: !composer.shown.builtIn
                    SectionLabel {
                        text: "Polish"
                    }
                    VoiceSlider { title: "De-ess"; subtitle: "Softens sharp S and SH sounds"; field: "deess"; from: 0; editor: composer }
                    VoiceSlider { title: "Leveling"; subtitle: "Evens out quiet and loud words"; field: "leveler"; from: 0; editor: composer }
                    VoiceSlider { title: "Loudness"; subtitle: "Overall volume, with a safety limiter"; field: "loudness"; from: 0; editor: composer }
                }

                RowLayout {
                    Layout.fillWidth: true
                    spacing: 10
                    SecondaryButton {
                        objectName: "duplicate"
                        text: composer.shown.builtIn ? "Duplicate to customize" : "Duplicate"
                        leadingIcon: "IconCopy"
                        iconSize: 14
                        onClicked: composer.selectedID =
                                   composer.store.createCustom(composer.shown).id
                    }
                    SecondaryButton {
                        objectName: "delete"
                        visible: !composer.shown.builtIn
                        text: "Delete"
                        leadingIcon: "IconTrash"
                        iconSize: 14
                        textColor: Theme.warning
                        onClicked: {
                            const id = composer.shown.id;
                            composer.selectedID = id === composer.activeID ? "natural"
                                                                           : composer.activeID;
                            composer.store.deletePreset(id);
                        }
                    }
                    Item {
                        Layout.fillWidth: true
                    }
                    BrandLink {
                        objectName: "tryOnFile"
                        text: "Try it on a file"
                        textSize: 12
                        onClicked: {
                            if (composer.cleaner)
                                composer.cleaner.presetID = composer.shown.id;
                            StudioNotifications.post("clean");
                        }
                    }
                }

                BrandText {
                    objectName: "hint"
                    readonly property string hint: StudioLogic.composerHint(
                        composer.shown.id, composer.shown.builtIn, composer.shownLive)
                    visible: hint !== ""
                    text: hint
                    size: 12
                    color: Theme.muted
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }

                Item {
                    implicitHeight: 28
                }
            }
        }
    }
}
