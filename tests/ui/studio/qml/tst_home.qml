import QtQuick
import QtTest
import Calmora

// The home page over a real preset store and real statistics.
Item {
    id: root
    width: 700
    height: 900

    Component { id: accountDouble; AccountDouble {} }
    Component { id: modelDouble; ModelDouble {} }
    Component { id: homeView; HomeView { anchors.fill: parent } }
    Component { id: waveView; LiveWave { width: 150; height: 40 } }

    TestCase {
        name: "Home"
        when: windowShown

        function makeHome(seconds, modelProperties) {
            const model = createTemporaryObject(modelDouble, root, modelProperties || {});
            model.account = createTemporaryObject(accountDouble, root);
            model.composer = support.newComposer();
            model.stats = support.newStats(seconds);
            const opened = [];
            const home = createTemporaryObject(homeView, root, {
                model: model, stats: model.stats, composer: model.composer,
                open: function(section) { opened.push(section); }
            });
            return { home: home, model: model, opened: opened };
        }

        function bars(home) {
            const list = [];
            for (let i = 0; i < 7; ++i)
                list.push(findChild(findChild(home, "day" + i), "bar"));
            return list;
        }

        function test_emptyWeek() {
            const page = makeHome([0, 0, 0, 0, 0, 0, 0]);
            compare(findChild(page.home, "weekTotal").text, "0m of noise removed");
            verify(findChild(page.home, "emptyWeek").visible);
            const list = bars(page.home);
            for (let i = 0; i < 7; ++i)
                compare(list[i].height, 0);
        }

        function test_barScale() {
            // 30 s on one day of an otherwise empty week: half the 110-point area; 1 s: 4 points.
            const page = makeHome([0, 30, 0, 1, 0, 0, 0]);
            const list = bars(page.home);
            compare(list[1].height, 55);
            compare(list[3].height, 4);
            compare(list[0].height, 0);
            verify(!findChild(page.home, "emptyWeek").visible);
            // Today is the last column, fully coloured; the others at 40 %.
            compare(list[6].opacity, 1);
            compare(list[1].opacity, 0.4);
            const peak = makeHome([0, 0, 500, 0, 0, 0, 250]);
            compare(bars(peak.home)[2].height, 110);
            compare(bars(peak.home)[6].height, 55);
        }

        function test_greetingAndStatus() {
            support.setHour(4);
            const page = makeHome([], { needsSignIn: true, isProcessing: true });
            page.model.account.displayName = "  <b>Ana</b> Maria";
            compare(findChild(page.home, "greeting").text, "Good evening, <b>Ana</b>");
            compare(findChild(page.home, "greeting").textFormat, Text.PlainText);
            compare(findChild(page.home, "statusLine").text,
                    "Sign in to start removing noise from your calls.");
            page.model.needsSignIn = false;
            compare(findChild(page.home, "statusLine").text,
                    "Your mic is passing through. Noise cancellation is switched off.");
            support.setHour(12);
            page.model.account.displayName = "   ";
            compare(findChild(page.home, "greeting").text, "Good afternoon");
        }

        function test_chips() {
            const page = makeHome([]);
            compare(findChild(findChild(page.home, "micChip"), "chipText").text, "No microphone");
            page.model.selectedDevice = { "name": "<i>USB</i> Mic" };
            compare(findChild(findChild(page.home, "micChip"), "chipText").text, "<i>USB</i> Mic");
            page.model.composer.activeID = "studio";
            compare(findChild(findChild(page.home, "presetChip"), "chipText").text, "Studio");
            page.model.composer.activeID = "no-such-preset";
            compare(findChild(findChild(page.home, "presetChip"), "chipText").text, "Natural");
            const grid = findChild(page.home, "presetGrid");
            for (let i = 0; i < grid.children.length; ++i) {
                const check = findChild(grid.children[i], "activeCheck");
                if (check)
                    verify(!check.visible, grid.children[i].objectName);
            }
        }

        function test_presetCardMakesItLive() {
            const page = makeHome([]);
            const mine = page.model.composer.createCustom();
            const card = findChild(page.home, "preset-" + mine.id);
            verify(card !== null);
            mouseClick(card);
            compare(page.model.composer.activeID, mine.id);
            verify(findChild(card, "activeCheck").visible);
            compare(card.background.border.width, 1.5);
            // A statistics tick leaves the cards in place.
            support.addSeconds(page.model.stats, 5);
            compare(findChild(page.home, "preset-" + mine.id), card);
        }

        function test_presetNameShowsAsTyped() {
            const page = makeHome([]);
            const mine = page.model.composer.createCustom();
            verify(StudioLogic.writePreset(page.model.composer, mine.id, "name", "<b>x</b>"));
            page.model.composer.activeID = mine.id;
            const name = findChild(findChild(page.home, "preset-" + mine.id), "presetName");
            compare(name.text, "<b>x</b>");
            compare(name.textFormat, Text.PlainText);
            const chip = findChild(findChild(page.home, "presetChip"), "chipText");
            compare(chip.text, "<b>x</b>");
            compare(chip.textFormat, Text.PlainText);
        }

        function test_presetCardsLineUpInRows_data() {
            // Page widths: the Studio at its default width, and wider (four and five columns).
            return [ { tag: "default window", width: 700 }, { tag: "wide window", width: 1040 } ];
        }

        function test_presetCardsLineUpInRows(data) {
            const page = makeHome([]);
            page.home.anchors.fill = undefined;
            page.home.width = data.width;
            // A one-line summary and a name too long for a card next to the built-ins' two lines.
            const lengthy = page.model.composer.createCustom();
            verify(StudioLogic.writePreset(page.model.composer, lengthy.id, "name",
                                           "A preset name far too long for any one card"));
            const copy = page.model.composer.createCustom(
                StudioLogic.shownPreset(page.model.composer, "deep"));
            page.model.composer.activeID = copy.id;
            const grid = findChild(page.home, "presetGrid");
            waitForRendering(grid);
            const cards = [];
            for (let i = 0; i < grid.children.length; ++i) {
                if (grid.children[i].objectName.indexOf("preset-") === 0)
                    cards.push(grid.children[i]);
            }
            compare(cards.length, 9);
            verify(grid.columns < cards.length);
            for (let i = 0; i < cards.length; ++i) {
                const card = cards[i];
                const first = cards[i - i % grid.columns];
                const what = card.objectName + " in row " + Math.floor(i / grid.columns);
                compare(card.y, first.y, what);
                compare(card.height, first.height, what);
                compare(findChild(card, "presetName").mapToItem(card, 0, 0).y,
                        findChild(first, "presetName").mapToItem(first, 0, 0).y, what);
            }
        }

        function test_shortcutTextsShowWhole() {
            // The Studio's page area at the window's default width of 940.
            const page = makeHome([]);
            for (const name of ["cleanShortcut", "composerShortcut"]) {
                const card = findChild(page.home, name);
                verify(!findChild(card, "actionTitle").truncated, name);
                verify(!findChild(card, "actionDetail").truncated, name);
                const title = findChild(card, "actionTitle");
                verify(title.width >= title.implicitWidth, name);
            }
        }

        function test_shortcuts() {
            const page = makeHome([]);
            mouseClick(findChild(page.home, "cleanShortcut"));
            mouseClick(findChild(page.home, "composerShortcut"));
            mouseClick(findChild(page.home, "editPresets"));
            compare(page.opened, ["clean", "composer", "composer"]);
        }

        function test_idleWave() {
            const wave = createTemporaryObject(waveView, root, { active: false });
            verify(!wave.running);
            compare(wave.heights.length, 22);
            for (let i = 0; i < 22; ++i)
                compare(wave.heights[i], 3.2);
            wave.active = true;
            verify(wave.running);
            wave.visible = false;
            verify(!wave.running);
        }
    }
}
