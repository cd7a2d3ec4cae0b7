import QtQuick
import QtTest
import Calmora

// The clean-a-file page: one case per cleaner state, drops, the export row.
Item {
    id: root
    width: 900
    height: 1200

    Component { id: accountDouble; AccountDouble {} }
    Component { id: cleanerDouble; CleanerDouble {} }
    Component { id: modelDouble; ModelDouble {} }
    Component { id: cleanView; CleanFileView { anchors.fill: parent } }

    TestCase {
        name: "CleanPage"
        when: windowShown

        function makePage(cleanerProperties, modelProperties) {
            const model = createTemporaryObject(modelDouble, root, modelProperties || {});
            model.account = createTemporaryObject(accountDouble, root);
            model.composer = support.newComposer();
            const cleaner = createTemporaryObject(cleanerDouble, root, cleanerProperties);
            const page = createTemporaryObject(cleanView, root, { model: model, cleaner: cleaner });
            return { page: page, cleaner: cleaner, model: model };
        }

        function shows(page, name) {
            const item = findChild(page, name);
            return item !== null && item.visible;
        }

        readonly property var source: ({ hasSource: true, sourceName: "talk.wav",
                                         sourceURL: "file:///nonexistent/talk.wav",
                                         sourceDuration: 5 })

        function withSource(extra) {
            const properties = Object.assign({}, source);
            return Object.assign(properties, extra);
        }

        function test_states_data() {
            return [
                { tag: "no source, loading", cleaner: { phase: "Loading" },
                  visible: ["opening"], hidden: ["dropZone", "fileCard", "failure"] },
                { tag: "no source, empty", cleaner: { phase: "Empty" },
                  visible: ["dropZone"], hidden: ["opening", "fileCard", "failure"] },
                { tag: "no source, failed", cleaner: { phase: "Failed", failureMessage: "<b>x</b>" },
                  visible: ["dropZone", "failure"], hidden: ["fileCard"] },
                { tag: "ready", cleaner: withSource({ phase: "Ready" }),
                  visible: ["fileCard", "settingsCard", "cleanFile"], enabled: ["cleanFile",
                  "settingsCard", "chooseAnother"], hidden: ["dropZone", "result", "progressRow"] },
                { tag: "loading another", cleaner: withSource({ phase: "Loading" }),
                  visible: ["fileCard", "cleanFile"], disabled: ["settingsCard", "chooseAnother",
                  "cleanFile"] },
                { tag: "processing", cleaner: withSource({ phase: "Processing", progress: 0.4999 }),
                  visible: ["progressRow", "cancel"], hidden: ["cleanFile", "result"],
                  disabled: ["settingsCard", "chooseAnother"], progress: "Cleaning\u2026 49%" },
                { tag: "done", cleaner: withSource({ phase: "Done",
                  cleanedURL: "file:///nonexistent/clean.caf" }),
                  visible: ["result", "export"], hidden: ["cleanFile", "exporting", "saved"],
                  enabled: ["settingsCard"] },
                { tag: "exporting", cleaner: withSource({ phase: "Exporting",
                  cleanedURL: "file:///nonexistent/clean.caf" }),
                  visible: ["result", "exporting"], hidden: ["export", "cleanFile"],
                  disabled: ["settingsCard", "chooseAnother"] },
                { tag: "failed", cleaner: withSource({ phase: "Failed", failureMessage: "No." }),
                  visible: ["fileCard", "settingsCard", "cleanFile", "failure"] },
                { tag: "sign-in needed while processing", model: { needsSignIn: true },
                  cleaner: withSource({ phase: "Processing", blockedReason: "Sign in to clean files." }),
                  visible: ["signInRow", "signIn"], hidden: ["progressRow", "cleanFile"] },
                { tag: "sign-in needed, ready", model: { needsSignIn: true },
                  cleaner: withSource({ phase: "Ready", blockedReason: "Sign in to clean files." }),
                  visible: ["signInRow"], hidden: ["cleanFile"] },
            ];
        }

        function test_states(data) {
            const made = makePage(data.cleaner, data.model);
            const lists = { visible: true, hidden: false };
            for (const key in lists)
                for (const name of (data[key] || []))
                    compare(shows(made.page, name), lists[key], key + " " + name);
            for (const name of (data.enabled || []))
                verify(findChild(made.page, name).enabled, "enabled " + name);
            for (const name of (data.disabled || []))
                verify(!findChild(made.page, name).enabled, "disabled " + name);
            if (data.progress)
                compare(findChild(made.page, "progressText").text, data.progress);
            if (data.cleaner.failureMessage) {
                const text = findChild(made.page, "failureText");
                compare(text.text, data.cleaner.failureMessage);
                compare(text.textFormat, Text.PlainText);
            }
        }

        function test_signInStartsGoogle() {
            const made = makePage(withSource({ phase: "Ready", blockedReason: "Sign in to clean files." }),
                                  { needsSignIn: true });
            mouseClick(findChild(made.page, "signIn"));
            compare(made.model.account.callNames(), ["signInWithGoogle"]);
        }

        function test_drops_data() {
            return [
                { tag: "nothing", urls: [], phase: "Empty", accepted: false },
                { tag: "two files", urls: ["file:///tmp/a.wav", "file:///tmp/b.mov"],
                  phase: "Empty", accepted: true, loaded: "file:///tmp/a.wav" },
                { tag: "web address", urls: ["http://127.0.0.1:9/a.wav"], phase: "Ready",
                  accepted: false },
                { tag: "while cleaning", urls: ["file:///tmp/a.wav"], phase: "Processing",
                  accepted: false },
                { tag: "while opening", urls: ["file:///tmp/a.wav"], phase: "Loading",
                  accepted: false },
                { tag: "while exporting", urls: ["file:///tmp/a.wav"], phase: "Exporting",
                  accepted: false },
                { tag: "over a result", urls: ["file:///tmp/c.mp4"], phase: "Done",
                  accepted: true, loaded: "file:///tmp/c.mp4" },
            ];
        }

        function test_drops(data) {
            const made = makePage({ phase: data.phase });
            compare(support.drop(made.page, data.urls), data.accepted);
            const loads = made.cleaner.calls.filter(function(call) { return call[0] === "load"; });
            compare(loads.length, data.loaded ? 1 : 0);
            if (data.loaded)
                compare(loads[0][1], data.loaded);
            verify(!made.page.dropTargeted);
        }

        function test_dropHighlight() {
            const made = makePage({ phase: "Empty" });
            support.drop(made.page, ["file:///tmp/a.wav"], false);
            verify(made.page.dropTargeted);
            support.leave(made.page);
            verify(!made.page.dropTargeted);
        }

        function test_exportMenu_data() {
            return [
                { tag: "video", video: true,
                  items: ["Video with clean sound", "Audio only (.m4a)", "Audio only (.wav)"] },
                { tag: "audio", video: false, items: ["Audio only (.m4a)", "Audio only (.wav)"] },
            ];
        }

        function test_exportMenu(data) {
            const made = makePage(withSource({ phase: "Done", sourceIsVideo: data.video,
                                               cleanedURL: "file:///nonexistent/clean.caf" }));
            menuSpy.choose = "Audio only (.wav)";
            mouseClick(findChild(made.page, "export"));
            compare(menuSpy.items, data.items);
            // The choice runs once the menu has closed.
            tryVerify(function() { return made.cleaner.calls.length > 0; });
            compare(made.cleaner.calls, [["exportResult", "wav"]]);
            compare(findChild(made.page, "player").height, data.video ? 320 : 160);
        }

        function test_savedAndReveal() {
            const longName = "a very long recording name that goes on and on and on and on and on (clean).m4a";
            const made = makePage(withSource({ phase: "Done", cleanedURL: "file:///nonexistent/clean.caf",
                                               exportedURL: "file:///tmp/" + longName,
                                               exportError: "<b>x</b>", sourceName: "<b>y</b>.wav" }));
            const saved = findChild(made.page, "saved");
            verify(saved.visible);
            compare(saved.text, "Saved " + longName);
            compare(saved.elide, Text.ElideMiddle);
            const reveal = findChild(made.page, "reveal");
            compare(reveal.text, "Show in folder");
            mouseClick(reveal);
            compare(made.cleaner.callNames(), ["revealExport"]);
            const error = findChild(made.page, "exportError");
            compare(error.text, "<b>x</b>");
            compare(error.textFormat, Text.PlainText);
            compare(findChild(made.page, "sourceName").text, "<b>y</b>.wav");
            compare(findChild(made.page, "sourceName").textFormat, Text.PlainText);
        }

        function test_dropHintText() {
            const made = makePage({ phase: "Empty" });
            compare(findChild(made.page, "dropHint").text,
                    "MP4, MOV, M4A, MP3, WAV and more. Everything is processed on this computer.");
        }
    }
}
