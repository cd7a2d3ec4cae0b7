import QtQuick
import QtTest
import Calmora

// The voice composer over a real preset store.
Item {
    id: root
    width: 900
    height: 900

    Component { id: cleanerDouble; CleanerDouble {} }
    Component { id: composerView; ComposerView { anchors.fill: parent } }

    TestCase {
        name: "Composer"
        when: windowShown

        function makeComposer(activeID) {
            const store = support.newComposer();
            if (activeID)
                store.activeID = activeID;
            const cleaner = createTemporaryObject(cleanerDouble, root);
            const view = createTemporaryObject(composerView, root,
                                               { store: store, cleaner: cleaner });
            return { view: view, store: store, cleaner: cleaner };
        }

        function shown(page, name) { return findChild(page.view, name); }

        function test_naturalCard() {
            const page = makeComposer();
            compare(page.view.selectedID, "natural");
            verify(shown(page, "naturalCard").visible);
            verify(!shown(page, "toneCard").visible);
            verify(!shown(page, "hint").visible);
            compare(shown(page, "duplicate").text, "Duplicate to customize");
            verify(shown(page, "liveBadge").visible);
        }

        function test_builtInIsReadOnly() {
            const page = makeComposer();
            mouseClick(shown(page, "row-studio"));
            compare(page.view.selectedID, "studio");
            verify(!shown(page, "toneCard").enabled);
            verify(!shown(page, "delete").visible);
            verify(!shown(page, "nameField").visible);
            compare(shown(page, "hint").text,
                    "Built-in presets can't be changed. Duplicate one to adjust its sliders.");
            const before = page.store.presetOrEmpty("studio").bass;
            page.view.write("bass", before + 0.3);
            compare(page.store.presetOrEmpty("studio").bass, before);
        }

        function test_duplicateAndHints() {
            const page = makeComposer();
            verify(shown(page, "myPresetsHint").visible);
            mouseClick(shown(page, "row-studio"));
            mouseClick(shown(page, "duplicate"));
            compare(page.store.custom.length, 1);
            const copy = page.store.custom[0];
            compare(page.view.selectedID, copy.id);
            verify(copy.name.indexOf("Studio") === 0);
            compare(page.store.activeID, "natural");
            verify(!shown(page, "myPresetsHint").visible);
            verify(shown(page, "row-" + copy.id) !== null);
            compare(shown(page, "hint").text, "Click Use live to hear this preset on your calls.");
            mouseClick(shown(page, "useLive"));
            compare(page.store.activeID, copy.id);
            compare(shown(page, "hint").text,
                    "Changes apply to your mic instantly. People on your call hear them right away.");
            verify(shown(page, "toneCard").enabled);
        }

        function test_sliderWritesAndValueLabel() {
            const page = makeComposer();
            const mine = page.store.createCustom();
            page.view.selectedID = mine.id;
            const bass = shown(page, "slider-bass");
            page.view.write("bass", 0.005);
            compare(findChild(bass, "valueLabel").text, "+1");
            page.view.write("bass", -0.004);
            compare(findChild(bass, "valueLabel").text, "0");
            page.view.write("loudness", 0.7);
            compare(findChild(shown(page, "slider-loudness"), "valueLabel").text, "70%");
            compare(page.store.presetOrEmpty(mine.id).loudness, 0.7);
        }

        function test_clearedName() {
            const page = makeComposer();
            const mine = page.store.createCustom();
            page.view.selectedID = mine.id;
            const field = shown(page, "nameField");
            verify(field.visible);
            field.forceActiveFocus();
            field.selectAll();
            keyClick(Qt.Key_Delete);
            compare(page.store.presetOrEmpty(mine.id).name, "");
            compare(findChild(shown(page, "row-" + mine.id), "rowName").text, "Untitled preset");
        }

        function test_delete() {
            const page = makeComposer();
            const live = page.store.createCustom();
            const other = page.store.createCustom();
            page.store.activeID = live.id;
            // Deleting the live preset shows Natural, which becomes live.
            page.view.selectedID = live.id;
            mouseClick(shown(page, "delete"));
            compare(page.view.selectedID, "natural");
            compare(page.store.activeID, "natural");
            // Deleting one that is not live shows the live one.
            page.store.activeID = "studio";
            page.view.selectedID = other.id;
            mouseClick(shown(page, "delete"));
            compare(page.view.selectedID, "studio");
            compare(page.store.custom.length, 0);
            verify(shown(page, "myPresetsHint").visible);
        }

        function test_opensOnTheLivePreset() {
            const page = makeComposer("warm");
            compare(page.view.selectedID, "warm");
            verify(findChild(shown(page, "row-warm"), "liveTag").visible);
        }

        function test_tryOnFile() {
            const page = makeComposer();
            const spy = createTemporaryQmlObject(
                "import QtTest; import Calmora; SignalSpy { target: StudioNotifications; "
                + "signalName: 'calmoraShowStudioSection' }", root);
            mouseClick(shown(page, "row-podcast"));
            mouseClick(shown(page, "tryOnFile"));
            compare(page.cleaner.presetID, "podcast");
            compare(spy.count, 1);
            compare(StudioNotifications.sectionName(spy.signalArguments[0][0]), "clean");
        }

        function test_markupShowsAsTyped() {
            const page = makeComposer();
            const mine = page.store.createCustom();
            page.view.selectedID = mine.id;
            page.view.write("name", "<b>x</b>");
            const name = findChild(shown(page, "row-" + mine.id), "rowName");
            compare(name.text, "<b>x</b>");
            compare(name.textFormat, Text.PlainText);
        }
    }
}
