import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Shapes
import Calmora

// The clean-a-file page: drop or choose a file, set up the cleaning, watch it run, compare before
// and after and export. Everything it shows is the cleaner's state.
Item {
    id: page

    property var model: null
    property var cleaner: null
    property bool dropTargeted: false

    readonly property string phase: cleaner ? (cleaner.phase, StudioLogic.enumKey(cleaner, "phase")) : "Empty"
    readonly property bool hasSource: cleaner ? cleaner.hasSource : false
    readonly property bool busy: StudioLogic.cleanerBusy(phase)
    readonly property bool hasResult: cleaner ? cleaner.cleanedURL.toString() !== "" : false
    readonly property bool needsSignIn: model ? model.needsSignIn : false
    readonly property bool blocked: cleaner ? cleaner.blockedReason !== "" : false
    readonly property var presetOptions: {
        const presets = model && model.composer
                        ? (model.composer.custom, StudioLogic.presets(model.composer))
                        : StudioLogic.presets(null);
        const options = [];
        for (let i = 0; i < presets.length; ++i)
            options.push({ "id": presets[i].id, "name": presets[i].displayName });
        return options;
    }

    // Takes a drop's URLs: the first local file is loaded unless the cleaner is busy.
    function acceptDrop(urls) {
        const file = StudioLogic.droppedFile(urls, phase);
        if (file.toString() === "")
            return false;
        cleaner.load(file);
        return true;
    }

    function showExportMenu() {
        const formats = cleaner.exportFormats;
        const cleaner_ = cleaner;
        for (let i = 0; i < formats.length; ++i) {
            const format = formats[i];
            exportMenu.addItem(StudioLogic.exportTitle(format), function() {
                preview.pause();
                cleaner_.exportResult(format);
            });
        }
        exportMenu.popup();
    }

    MenuActions {
        id: exportMenu
    }

    PreviewPlayer {
        id: preview
        objectName: "preview"
    }

    // A new result opens in the player; a dropped one empties it. A result that is already there
    // when the page is built loads too: pages are rebuilt on every switch.
    function loadPreview() {
        if (cleaner && hasSource && hasResult)
            preview.load(cleaner.sourceURL, cleaner.sourceIsVideo, cleaner.cleanedURL);
        else
            preview.clear();
    }
    Connections {
        target: page.cleaner
        function onCleanedURLChanged() { page.loadPreview(); }
    }
    Component.onCompleted: loadPreview()
    Component.onDestruction: preview.pause()

    DropArea {
        id: drop
        objectName: "dropArea"
        anchors.fill: parent
        keys: ["text/uri-list"]
        onEntered: function(drag) { page.dropTargeted = drag.hasUrls; }
        onExited: page.dropTargeted = false
        onDropped: function(drop) {
            page.dropTargeted = false;
            if (page.acceptDrop(drop.urls))
                drop.accept(Qt.CopyAction);
        }
    }

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth
        clip: true

        Item {
            width: scroll.availableWidth
            implicitHeight: column.implicitHeight + 56

            ColumnLayout {
                id: column
                x: Math.max(28, (parent.width - width) / 2)
                y: 28
                width: Math.min(760, parent.width - 56)
                spacing: 18

                StudioHeader {
                    title: "Clean a file"
                    subtitle: "Remove background noise from a recording or video and give your voice a preset."
                    Layout.fillWidth: true
                }

                // Opening the first file.
                RowLayout {
                    objectName: "opening"
                    visible: !page.hasSource && page.phase === "Loading"
                    Layout.alignment: Qt.AlignHCenter
                    Layout.topMargin: 40
                    spacing: 8
                    Spinner {
                        size: 16
                    }
                    BrandText {
                        text: "Opening file\u2026"
                        size: 13
                        color: Theme.muted
                    }
                }

                // Drop zone.
                Item {
                    id: dropZone
                    objectName: "dropZone"
                    visible: !page.hasSource && page.phase !== "Loading"
                    Layout.fillWidth: true
                    implicitHeight: zoneColumn.implicitHeight + 112

                    Shape {
                        anchors.fill: parent
                        ShapePath {
                            fillColor: page.dropTargeted ? Theme.accentSoft : Theme.surface
                            strokeColor: page.dropTargeted ? Theme.accent : Theme.hairline
                            strokeWidth: 1.5
                            strokeStyle: ShapePath.DashLine
                            // Dashes of 6 and gaps of 5 points, counted in stroke widths.
                            dashPattern: [4, 3.33]
                            startX: 14.75; startY: 0.75
                            PathLine { x: dropZone.width - 14.75; y: 0.75 }
                            PathArc { x: dropZone.width - 0.75; y: 14.75; radiusX: 14; radiusY: 14 }
                            PathLine { x: dropZone.width - 0.75; y: dropZone.height - 14.75 }
                            PathArc { x: dropZone.width - 14.75; y: dropZone.height - 0.75; radiusX: 14; radiusY: 14 }
                            PathLine { x: 14.75; y: dropZone.height - 0.75 }
                            PathArc { x: 0.75; y: dropZone.height - 14.75; radiusX: 14; radiusY: 14 }
                            PathLine { x: 0.75; y: 14.75 }
                            PathArc { x: 14.75; y: 0.75; radiusX: 14; radiusY: 14 }
                        }
                    }
                    ColumnLayout {
                        id: zoneColumn
                        anchors.centerIn: parent
                        width: Math.min(parent.width - 40, 460)
                        spacing: 14
                        HIcon {
                            name: "IconUpload"
                            size: 34
                            Layout.alignment: Qt.AlignHCenter
                        }
                        BrandText {
                            text: "Drop a video or audio file here"
                            size: 17
                            weight: Font.DemiBold
                            Layout.alignment: Qt.AlignHCenter
                        }
                        BrandText {
                            objectName: "dropHint"
                            text: StudioLogic.dropHint
                            size: 12
                            color: Theme.muted
                            wrapMode: Text.Wrap
                            horizontalAlignment: Text.AlignHCenter
                            Layout.fillWidth: true
                        }
                        PrimaryButton {
                            objectName: "chooseFile"
                            text: "Choose file\u2026"
                            Layout.alignment: Qt.AlignHCenter
                            onClicked: page.cleaner.chooseFile()
                        }
                    }
                }

                // The file.
                Card {
                    objectName: "fileCard"
                    visible: page.hasSource
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 12
                        Rectangle {
                            width: 44
                            height: 44
                            radius: 10
                            color: Theme.accentSoft
                            HIcon {
                                anchors.centerIn: parent
                                name: page.cleaner && page.cleaner.sourceIsVideo ? "IconVideo"
                                                                                  : "IconFileAudio"
                                size: 26
                                color: Theme.accent
                            }
                        }
                        ColumnLayout {
                            spacing: 3
                            Layout.fillWidth: true
                            BrandText {
                                objectName: "sourceName"
                                text: page.cleaner ? page.cleaner.sourceName : ""
                                size: 13
                                weight: Font.DemiBold
                                elide: Text.ElideMiddle
                                Layout.fillWidth: true
                            }
                            BrandText {
                                objectName: "sourceKind"
                                text: page.cleaner ? (page.cleaner.sourceIsVideo ? "Video" : "Audio")
                                                     + " \u00B7 "
                                                     + page.cleaner.formatDuration(
                                                         page.cleaner.sourceDuration) : ""
                                size: 11
                                color: Theme.muted
                            }
                        }
                        SecondaryButton {
                            objectName: "chooseAnother"
                            text: "Choose another"
                            enabled: !page.busy
                            onClicked: page.cleaner.chooseFile()
                        }
                    }
                }

                // Settings.
                Card {
                    objectName: "settingsCard"
                    visible: page.hasSource
                    enabled: !page.busy
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 10
                        HIcon {
                            name: "IconVoice"
                            size: 18
                            Layout.alignment: Qt.AlignTop
                        }
                        ColumnLayout {
                            spacing: 2
                            Layout.fillWidth: true
                            // Texts that may grow, so that the column (and not the switch)
                            // takes the row's free width.
                            BrandText {
                                text: "Remove background noise"
                                size: 13
                                weight: Font.Medium
                                Layout.fillWidth: true
                            }
                            BrandText {
                                text: "Fans, keyboard, traffic, hum, room echo"
                                size: 11
                                color: Theme.muted
                                Layout.fillWidth: true
                            }
                        }
                        BrandSwitch {
                            objectName: "removeNoise"
                            checked: page.cleaner ? page.cleaner.removeNoise : true
                            onToggled: {
                                page.cleaner.removeNoise = checked;
                                checked = Qt.binding(function() { return page.cleaner.removeNoise; });
                            }
                        }
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 10
                        BrandText {
                            text: "Strength"
                            size: 12
                            Layout.preferredWidth: 90
                        }
                        BrandSlider {
                            objectName: "strength"
                            Layout.fillWidth: true
                            enabled: page.cleaner ? page.cleaner.removeNoise : false
                            from: 0
                            to: 1
                            value: page.cleaner ? page.cleaner.strength : 0
                            onMoved: {
                                page.cleaner.strength = value;
                                value = Qt.binding(function() { return page.cleaner.strength; });
                            }
                        }
                    }
                    Rectangle {
                        Layout.fillWidth: true
                        implicitHeight: 1
                        color: Theme.hairline
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 10
                        HIcon {
                            name: "IconSliders"
                            size: 16
                        }
                        BrandText {
                            text: "Voice preset"
                            size: 12
                            Layout.preferredWidth: 82
                        }
                        PickerButton {
                            objectName: "presetPicker"
                            options: page.presetOptions
                            currentValue: page.cleaner ? page.cleaner.presetID : ""
                            Layout.maximumWidth: 240
                            onChosen: function(value) { page.cleaner.presetID = value; }
                        }
                        Item {
                            Layout.fillWidth: true
                        }
                        BrandLink {
                            objectName: "editPresets"
                            text: "Edit presets"
                            textSize: 12
                            onClicked: StudioNotifications.post("composer")
                        }
                    }
                }

                // Action: sign in, progress or "Clean file".
                Rectangle {
                    objectName: "signInRow"
                    readonly property string reason: page.cleaner ? page.cleaner.blockedReason : ""
                    visible: page.hasSource && reason !== ""
                    Layout.fillWidth: true
                    implicitHeight: signInLayout.implicitHeight + 28
                    radius: 10
                    color: Theme.surface
                    border.color: Theme.hairline
                    border.width: 1
                    RowLayout {
                        id: signInLayout
                        anchors.fill: parent
                        anchors.margins: 14
                        spacing: 12
                        HIcon {
                            name: "IconLogin"
                            size: 18
                            color: Theme.warning
                        }
                        BrandText {
                            text: parent.parent.reason
                            size: 12
                            wrapMode: Text.Wrap
                            Layout.fillWidth: true
                        }
                        PrimaryButton {
                            objectName: "signIn"
                            visible: page.needsSignIn
                            text: "Sign in"
                            onClicked: page.model.account.signInWithGoogle()
                        }
                    }
                }
                ColumnLayout {
                    objectName: "progressRow"
                    visible: page.hasSource && !page.blocked
                             && page.phase === "Processing"
                    Layout.fillWidth: true
                    spacing: 8
                    RowLayout {
                        Layout.fillWidth: true
                        BrandText {
                            objectName: "progressText"
                            text: StudioLogic.cleaningText(page.cleaner ? page.cleaner.progress : 0)
                            size: 13
                            Layout.fillWidth: true
                        }
                        SecondaryButton {
                            objectName: "cancel"
                            text: "Cancel"
                            onClicked: page.cleaner.cancel()
                        }
                    }
                    ProgressBar {
                        Layout.fillWidth: true
                        from: 0
                        to: 1
                        value: page.cleaner ? page.cleaner.progress : 0
                        background: Rectangle {
                            implicitHeight: 4
                            radius: 2
                            color: Theme.meterTrack
                        }
                        contentItem: Item {
                            Rectangle {
                                width: parent.width * (page.cleaner ? page.cleaner.progress : 0)
                                height: parent.height
                                radius: 2
                                color: Theme.brand
                            }
                        }
                    }
                }
                PrimaryButton {
                    objectName: "cleanFile"
                    visible: page.hasSource && !page.blocked && !page.hasResult
                             && page.phase !== "Processing"
                    text: "Clean file"
                    leadingIcon: "IconWave"
                    iconSize: 15
                    enabled: page.phase !== "Loading"
                             && page.phase !== "Exporting"
                    onClicked: page.cleaner.start()
                }

                // Result.
                ColumnLayout {
                    objectName: "result"
                    visible: page.hasSource && page.hasResult
                    Layout.fillWidth: true
                    spacing: 12

                    RowLayout {
                        Layout.fillWidth: true
                        BrandText {
                            text: "Result"
                            size: 15
                            weight: Font.DemiBold
                            Layout.fillWidth: true
                        }
                        BeforeAfter {
                            objectName: "beforeAfter"
                            showCleaned: preview.showCleaned
                            onPicked: function(cleaned) { preview.showCleaned = cleaned; }
                        }
                    }
                    PlayerView {
                        objectName: "player"
                        player: preview
                        formatTime: function(seconds) {
                            return page.cleaner ? page.cleaner.formatDuration(seconds) : "";
                        }
                        audioOnly: !(page.cleaner && page.cleaner.sourceIsVideo)
                        Layout.fillWidth: true
                        Layout.preferredHeight: audioOnly ? 160 : 320
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 10
                        Spinner {
                            visible: page.phase === "Exporting"
                        }
                        BrandText {
                            objectName: "exporting"
                            visible: page.phase === "Exporting"
                            text: "Exporting\u2026"
                            size: 12
                        }
                        PrimaryButton {
                            objectName: "export"
                            visible: page.phase !== "Exporting"
                            text: "Export"
                            leadingIcon: "IconUpload"
                            trailingIcon: "IconChevronDown"
                            iconSize: 14
                            onClicked: page.showExportMenu()
                        }
                        HIcon {
                            visible: savedText.visible
                            name: "IconCheck"
                            size: 14
                            color: Theme.accent
                        }
                        BrandText {
                            id: savedText
                            objectName: "saved"
                            readonly property string file: page.cleaner
                                ? StudioLogic.fileName(page.cleaner.exportedURL) : ""
                            visible: file !== ""
                            text: "Saved " + file
                            size: 12
                            elide: Text.ElideMiddle
                            maximumLineCount: 1
                            Layout.fillWidth: true
                            Layout.maximumWidth: implicitWidth
                        }
                        BrandLink {
                            objectName: "reveal"
                            visible: savedText.visible
                            text: StudioLogic.revealTitle
                            textSize: 12
                            onClicked: page.cleaner.revealExport()
                        }
                        Item {
                            Layout.fillWidth: true
                        }
                    }
                    BrandText {
                        objectName: "exportError"
                        visible: text !== ""
                        text: page.cleaner ? page.cleaner.exportError : ""
                        size: 12
                        color: Theme.warning
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                }

                // The failure, under whatever is shown.
                RowLayout {
                    objectName: "failure"
                    visible: page.phase === "Failed"
                    Layout.fillWidth: true
                    spacing: 6
                    HIcon {
                        name: "IconAlert"
                        size: 14
                        color: Theme.warning
                    }
                    BrandText {
                        objectName: "failureText"
                        text: page.cleaner ? page.cleaner.failureMessage : ""
                        size: 12
                        color: Theme.warning
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                }
            }
        }
    }
}
