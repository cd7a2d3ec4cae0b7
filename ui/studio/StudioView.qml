import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Calmora

// The Studio window: a sidebar of the three sections over the update banner and the account box,
// and the selected section's page.
ApplicationWindow {
    id: studio

    required property var model
    // The model's children, when it has them; tests may give their own.
    property var cleaner: model && model.cleaner !== undefined ? model.cleaner : null
    property var updates: model && model.updates !== undefined ? model.updates : null
    // "home", "clean" or "composer"; "" (no selection) shows the home page too.
    property string section: "home"

    title: "Calmora Studio"
    width: 940
    height: 660
    minimumWidth: 860
    minimumHeight: 600
    color: Theme.panel

    // At most every six hours: the checker keeps the limit.
    Component.onCompleted: if (updates) updates.check(false)

    Connections {
        target: StudioNotifications
        function onCalmoraShowStudioSection(value) {
            const name = StudioNotifications.sectionName(value);
            if (name !== "")
                studio.section = name;
        }
    }

    SplitView {
        id: split
        anchors.fill: parent
        orientation: Qt.Horizontal

        handle: Rectangle {
            implicitWidth: 1
            color: Theme.hairline
        }

        Rectangle {
            id: sidebar
            objectName: "sidebar"
            SplitView.minimumWidth: 220
            SplitView.preferredWidth: 236
            SplitView.maximumWidth: 280
            color: Theme.surface

            ColumnLayout {
                anchors.fill: parent
                spacing: 0

                SidebarBrand {
                    Layout.fillWidth: true
                }

                ListView {
                    id: sections
                    objectName: "sectionList"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Layout.leftMargin: 8
                    Layout.rightMargin: 8
                    interactive: false
                    spacing: 2
                    model: [
                        { "section": "home", "title": "Home", "icon": "IconWave" },
                        { "section": "clean", "title": "Clean a file", "icon": "IconUpload" },
                        { "section": "composer", "title": "Voice composer", "icon": "IconSliders" }
                    ]
                    delegate: ItemDelegate {
                        id: row
                        required property var modelData
                        readonly property bool selected: studio.section === modelData.section
                                                         || (studio.section === ""
                                                             && modelData.section === "home")
                        objectName: "section-" + modelData.section
                        width: ListView.view.width
                        topPadding: 3 + 4
                        bottomPadding: 3 + 4
                        leftPadding: 10
                        hoverEnabled: true
                        Accessible.name: modelData.title
                        contentItem: RowLayout {
                            spacing: 8
                            HIcon {
                                name: row.modelData.icon
                                size: 16
                                color: Theme.ink
                            }
                            BrandText {
                                text: row.modelData.title
                                size: 13
                                weight: Font.Medium
                                Layout.fillWidth: true
                            }
                        }
                        background: Rectangle {
                            radius: 6
                            color: row.selected ? Theme.accentSoft
                                                : row.hovered ? Theme.panel : "transparent"
                        }
                        onClicked: studio.section = modelData.section
                    }
                }

                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.margins: 12
                    spacing: 10

                    UpdateBanner {
                        updates: studio.updates
                        Layout.fillWidth: true
                    }
                    SidebarAccount {
                        account: studio.model ? studio.model.account : null
                        updates: studio.updates
                        Layout.fillWidth: true
                    }
                }
            }
        }

        Rectangle {
            SplitView.fillWidth: true
            color: Theme.panel

            Loader {
                id: page
                objectName: "page"
                anchors.fill: parent
                sourceComponent: studio.section === "clean" ? cleanPage
                                 : studio.section === "composer" ? composerPage : homePage
            }
        }
    }

    Component {
        id: homePage
        HomeView {
            model: studio.model
            stats: studio.model ? studio.model.stats : null
            composer: studio.model ? studio.model.composer : null
            open: function(section) { studio.section = section; }
        }
    }
    Component {
        id: cleanPage
        CleanFileView {
            model: studio.model
            cleaner: studio.cleaner
        }
    }
    Component {
        id: composerPage
        ComposerView {
            model: studio.model
            cleaner: studio.cleaner
            store: studio.model ? studio.model.composer : null
        }
    }
}
