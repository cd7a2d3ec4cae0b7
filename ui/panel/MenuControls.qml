import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Calmora

// The live path's controls: noise removal and strength, voice preset, microphone, live meters,
// the Studio entry and the usage hint. Every control writes the model on a user change and then
// shows the model's value again, so a refused change never leaves a control showing a wrong one.
ColumnLayout {
    id: controls

    required property var model

    signal studioRequested()

    spacing: 12
    Layout.fillWidth: true

    Card {
        RowLayout {
            spacing: 10
            Layout.fillWidth: true
            HIcon {
                name: "IconVoice"
                size: 18
                Layout.alignment: Qt.AlignTop
                Layout.topMargin: 1
            }
            ColumnLayout {
                spacing: 2
                Layout.fillWidth: true
                BrandText {
                    text: "Noise cancellation"
                    size: 13
                    weight: Font.DemiBold
                }
                BrandText {
                    text: "Removes background noise"
                    size: 11
                    color: Theme.muted
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                }
            }
            BrandSwitch {
                objectName: "noiseSwitch"
                checked: controls.model.noiseCancellation
                Layout.leftMargin: 8
                onToggled: {
                    controls.model.noiseCancellation = checked;
                    checked = Qt.binding(function() { return controls.model.noiseCancellation; });
                }
            }
        }
        ColumnLayout {
            spacing: 4
            Layout.fillWidth: true
            RowLayout {
                Layout.fillWidth: true
                spacing: 6
                HIcon {
                    name: "IconStrength"
                    size: 14
                    color: Theme.muted
                }
                BrandText {
                    text: "Strength"
                    size: 12
                }
                Item {
                    Layout.fillWidth: true
                }
                BrandText {
                    objectName: "strengthLabel"
                    text: PanelLogic.strengthLabel(controls.model.strength)
                    size: 11
                    weight: Font.Medium
                    color: Theme.muted
                }
            }
            BrandSlider {
                objectName: "strengthSlider"
                from: 0
                to: 1
                value: controls.model.strength
                enabled: controls.model.noiseCancellation
                Layout.fillWidth: true
                onMoved: {
                    controls.model.strength = value;
                    value = Qt.binding(function() { return controls.model.strength; });
                }
            }
        }
        RowLayout {
            spacing: 6
            Layout.fillWidth: true
            HIcon {
                name: "IconSliders"
                size: 14
                color: Theme.muted
            }
            BrandText {
                text: "Voice"
                size: 12
            }
            Item {
                Layout.fillWidth: true
                Layout.minimumWidth: 8
            }
            PickerButton {
                objectName: "voicePicker"
                // Read here so that the binding follows the user presets: the C++ call's own
                // reads of them are not tracked.
                options: {
                    controls.model.composer.custom;
                    return PanelLogic.presetOptions(controls.model.composer);
                }
                currentValue: controls.model.composer.activeID
                ToolTip.text: "Voice composer preset, applied live after noise removal"
                ToolTip.visible: hovered
                ToolTip.delay: 700
                onChosen: function(value) { controls.model.composer.activeID = value; }
            }
        }
    }

    ColumnLayout {
        spacing: 6
        Layout.fillWidth: true
        SectionLabel {
            text: "Your microphone"
        }
        Card {
            RowLayout {
                spacing: 8
                Layout.fillWidth: true
                HIcon {
                    name: "IconMic"
                    size: 16
                }
                PickerButton {
                    objectName: "micPicker"
                    options: PanelLogic.deviceOptions(controls.model.devices)
                    currentValue: controls.model.selectedMicUID
                    valueRole: "uid"
                    fillWidth: true
                    Layout.fillWidth: true
                    onChosen: function(value) { controls.model.selectedMicUID = value; }
                }
            }
        }
    }

    ColumnLayout {
        objectName: "liveSection"
        visible: controls.model.isProcessing
        spacing: 8
        Layout.fillWidth: true
        SectionLabel {
            text: "Live"
        }
        LevelMeter {
            objectName: "inputMeter"
            title: "Microphone"
            db: controls.model.inputLevelDb
            color: Theme.muted
        }
        LevelMeter {
            objectName: "outputMeter"
            title: "Sent to calls"
            db: controls.model.outputLevelDb
            color: Theme.brand
        }
        BrandText {
            objectName: "delayLine"
            text: PanelLogic.delayText(controls.model.latencyMs)
            visible: text !== ""
            size: 10
            color: Theme.muted
        }
    }

    StudioEntry {
        objectName: "studioEntry"
        onClicked: controls.studioRequested()
    }

    UsageHint {
        model: controls.model
    }
}
