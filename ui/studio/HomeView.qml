import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Calmora

// The Studio's home page: greeting and live status, usage tiles, the week chart, shortcuts to the
// other pages and the voice presets, any of which becomes live with a click.
ScrollView {
    id: home

    property var model: null
    property var stats: null
    property var composer: null
    // Asks the window to show another section ("clean", "composer").
    property var open: function(section) {}

    readonly property var account: model ? model.account : null
    readonly property bool isCleaning: model ? model.isCleaning : false
    readonly property var weekDays: stats ? (stats.today, StudioLogic.weekDays(stats)) : []
    readonly property real weekTotal: StudioLogic.weekTotal(weekDays)
    readonly property string activeID: composer ? composer.activeID : ""
    readonly property var presets: composer ? (composer.custom, StudioLogic.presets(composer))
                                            : StudioLogic.presets(null)

    contentWidth: availableWidth
    clip: true

    Item {
        width: home.availableWidth
        implicitHeight: page.implicitHeight + 56

        ColumnLayout {
            id: page
            x: Math.max(28, (parent.width - width) / 2)
            y: 28
            width: Math.min(900, parent.width - 56)
            spacing: 20

            // Hero.
            RowLayout {
                Layout.fillWidth: true
                spacing: 20

                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 8

                    BrandText {
                        objectName: "greeting"
                        text: StudioLogic.greeting(home.account ? home.account.displayName : "")
                        size: 34
                        Layout.fillWidth: true
                        elide: Text.ElideRight
                    }
                    BrandText {
                        objectName: "statusLine"
                        text: home.model ? StudioLogic.statusLine(home.model.needsSignIn,
                                                                  home.model.isCleaning,
                                                                  home.model.isProcessing) : ""
                        size: 13
                        color: Theme.muted
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                    RowLayout {
                        Layout.topMargin: 6
                        spacing: 8
                        Chip {
                            objectName: "micChip"
                            icon: "IconMic"
                            text: home.model && home.model.selectedDevice
                                  ? home.model.selectedDevice.name : "No microphone"
                        }
                        Chip {
                            objectName: "presetChip"
                            icon: "IconSliders"
                            text: {
                                const preset = StudioLogic.shownPreset(home.composer, home.activeID);
                                return preset.id === home.activeID ? preset.displayName : "Natural";
                            }
                        }
                    }
                }

                Item {
                    Layout.minimumWidth: 12
                    Layout.fillWidth: true
                    Layout.maximumWidth: 12
                }

                ColumnLayout {
                    spacing: 14
                    Layout.alignment: Qt.AlignRight | Qt.AlignVCenter

                    Rectangle {
                        objectName: "livePill"
                        Layout.alignment: Qt.AlignRight
                        implicitWidth: pillRow.implicitWidth + 20
                        implicitHeight: pillRow.implicitHeight + 10
                        radius: height / 2
                        color: home.isCleaning ? Theme.liveSoft : "transparent"
                        border.width: home.isCleaning ? 0 : 1
                        border.color: Theme.hairline

                        RowLayout {
                            id: pillRow
                            anchors.centerIn: parent
                            spacing: 6
                            Rectangle {
                                width: 7
                                height: 7
                                radius: 3.5
                                color: home.isCleaning ? Theme.live : Theme.muted
                            }
                            BrandText {
                                text: home.isCleaning ? "Live" : "Standby"
                                size: 11
                                weight: Font.DemiBold
                                color: home.isCleaning ? Theme.live : Theme.muted
                            }
                        }
                    }
                    LiveWave {
                        objectName: "liveWave"
                        active: home.isCleaning
                        color: Theme.brand
                        Layout.preferredWidth: 150
                        Layout.preferredHeight: 40
                    }
                }
            }

            // Usage tiles.
            RowLayout {
                Layout.fillWidth: true
                spacing: 12
                StatTile {
                    objectName: "todayTile"
                    title: "Cleaned today"
                    icon: "IconClock"
                    value: StudioLogic.formatSeconds(home.stats ? home.stats.today : 0)
                }
                StatTile {
                    objectName: "weekTile"
                    title: "This week"
                    icon: "IconWave"
                    value: StudioLogic.formatSeconds(home.weekTotal)
                }
                StatTile {
                    objectName: "filesTile"
                    title: "Files cleaned"
                    icon: "IconFileAudio"
                    value: home.stats ? String(home.stats.filesCleaned) : "0"
                }
            }

            // The week and the shortcuts.
            RowLayout {
                Layout.fillWidth: true
                spacing: 16

                Rectangle {
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignTop
                    implicitHeight: weekColumn.implicitHeight + 32
                    radius: 12
                    color: Theme.panel
                    border.color: Theme.hairline
                    border.width: 1

                    ColumnLayout {
                        id: weekColumn
                        anchors.fill: parent
                        anchors.margins: 16
                        spacing: 14

                        RowLayout {
                            Layout.fillWidth: true
                            BrandText {
                                text: "Your week"
                                size: 14
                                weight: Font.DemiBold
                            }
                            Item {
                                Layout.fillWidth: true
                            }
                            BrandText {
                                objectName: "weekTotal"
                                text: StudioLogic.formatSeconds(home.weekTotal)
                                      + " of noise removed"
                                size: 11
                                color: Theme.muted
                            }
                        }
                        Item {
                            Layout.fillWidth: true
                            implicitHeight: bars.implicitHeight
                            WeekBars {
                                id: bars
                                objectName: "weekBars"
                                anchors.fill: parent
                                stats: home.stats
                                barAreaHeight: 110
                                showLabels: true
                            }
                            BrandText {
                                objectName: "emptyWeek"
                                visible: home.weekTotal === 0
                                text: "Your noise-removal time shows up here after your first call."
                                size: 11
                                color: Theme.muted
                                horizontalAlignment: Text.AlignHCenter
                                wrapMode: Text.Wrap
                                width: Math.min(240, parent.width)
                                anchors.horizontalCenter: parent.horizontalCenter
                                anchors.verticalCenter: parent.verticalCenter
                                anchors.verticalCenterOffset: -20
                            }
                        }
                    }
                }

                ColumnLayout {
                    // 280 wide, or as wide as the widest card's one-line text needs; the week
                    // card takes the rest.
                    Layout.fillWidth: false
                    Layout.preferredWidth: Math.max(280, cleanShortcut.implicitWidth,
                                                    composerShortcut.implicitWidth)
                    Layout.alignment: Qt.AlignTop
                    spacing: 12
                    ActionCard {
                        id: cleanShortcut
                        objectName: "cleanShortcut"
                        iconName: "IconUpload"
                        title: "Clean a file"
                        detail: "Remove noise from a video or recording"
                        lime: true
                        onClicked: home.open("clean")
                    }
                    ActionCard {
                        id: composerShortcut
                        objectName: "composerShortcut"
                        iconName: "IconSliders"
                        title: "Voice composer"
                        detail: "Make your own preset"
                        lime: false
                        onClicked: home.open("composer")
                    }
                }
            }

            // Voice presets.
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 10

                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    BrandText {
                        text: "Voice presets"
                        size: 14
                        weight: Font.DemiBold
                    }
                    BrandText {
                        text: "Applied live on your calls"
                        size: 11
                        color: Theme.muted
                    }
                    Item {
                        Layout.fillWidth: true
                    }
                    BrandLink {
                        objectName: "editPresets"
                        text: "Edit presets"
                        textSize: 12
                        onClicked: home.open("composer")
                    }
                }

                GridLayout {
                    id: grid
                    objectName: "presetGrid"
                    Layout.fillWidth: true
                    columns: StudioLogic.presetColumns(width)
                    columnSpacing: 10
                    rowSpacing: 10

                    Repeater {
                        model: home.presets.length
                        PresetCard {
                            required property int index
                            preset: home.presets[index]
                            active: preset.id === home.activeID
                            // Every card of a row as high as the row's highest.
                            Layout.fillWidth: true
                            Layout.fillHeight: true
                            Layout.preferredWidth: 150
                            onClicked: {
                                if (home.composer)
                                    home.composer.activeID = preset.id;
                            }
                        }
                    }
                }
            }
        }
    }
}
