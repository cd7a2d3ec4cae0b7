// The preset store over the real user settings (in the test's temporary XDG tree).
#include "app/composer_store.h"
#include "support/app_test_environment.h"

#include <QSettings>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace calmora {
namespace {

// Seeds and inspects the same QSettings location that ComposerStore uses, so a test can compare
// what the store holds in memory with what it left on disk. Seeding has to come before the store
// is constructed, because the constructor reads the presets and the active id. After that the
// tests create, update, delete or activate presets and check getters, stored keys and signal
// counts. Settings outlive a store, so they are cleared before each test and again before each row
// of the start-up and unreadable-preset tables.
const QString kCustomKey = QStringLiteral("composerCustomPresets");
const QString kUnreadableKey = QStringLiteral("composerCustomPresetsUnreadable");
const QString kActiveKey = QStringLiteral("composerActivePreset");

// Returns an invalid QVariant when the key is missing, which lets the tests tell "never written"
// from "written as an empty value".
QVariant stored(const QString& key) {
    return QSettings(QStringLiteral("Calmora"), QStringLiteral("Calmora")).value(key);
}

// QSettings objects on one location share their data within a process, so a value written here is
// seen at once by a store built afterwards.
void store(const QString& key, const QVariant& value) {
    QSettings settings(QStringLiteral("Calmora"), QStringLiteral("Calmora"));
    settings.setValue(key, value);
}

// Also fails the test if decoding had to drop an element, so a matching list was stored undamaged.
QList<VoicePreset> storedPresets() {
    bool dropped = false;
    const auto presets = VoicePreset::decodeList(stored(kCustomKey).toString().toUtf8(), &dropped);
    EXPECT_FALSE(dropped);
    return presets;
}

VoicePreset custom(const QString& id, const QString& name, double bass = 0.1) {
    VoicePreset p;
    p.id = id;
    p.name = name;
    p.bass = bass;
    return p;
}

class ComposerStoreTest : public ::testing::Test {
protected:
    void SetUp() override { testing::clearUserSettings(); }
};

TEST_F(ComposerStoreTest, FirstStartIsNaturalAndWritesNothing) {
    ComposerStore store;
    EXPECT_TRUE(store.custom().isEmpty());
    EXPECT_EQ(store.activeID(), QStringLiteral("natural"));
    EXPECT_FALSE(stored(kCustomKey).isValid());
    EXPECT_FALSE(stored(kActiveKey).isValid());
}

// An active id that names neither a built-in nor a decoded custom preset falls back to "natural",
// and the fallback is written back: "custom-gone" becomes "natural" on disk too.
TEST_F(ComposerStoreTest, StartUpTable) {
    const VoicePreset a = custom(QStringLiteral("custom-a"), QStringLiteral("A"));
    const QString good = QString::fromUtf8(*VoicePreset::encodeList({a}));
    struct Case {
        const char* name;
        QVariant presets; // invalid: not stored
        QVariant active;
        qsizetype customCount;
        const char* activeID;
        QVariant activeStored; // what the key holds after start-up
    };
    for (const Case& c : {
             Case{"stored custom preset active", good, QStringLiteral("custom-a"), 1, "custom-a",
                  QStringLiteral("custom-a")},
             Case{"built-in active", good, QStringLiteral("warm"), 1, "warm",
                  QStringLiteral("warm")},
             Case{"unknown id", good, QStringLiteral("custom-gone"), 1, "natural",
                  QStringLiteral("natural")},
             Case{"empty id", {}, QString(), 0, "natural", QStringLiteral("natural")},
             Case{"presets unreadable, their active id gone", QStringLiteral("{oops"),
                  QStringLiteral("custom-a"), 0, "natural", QStringLiteral("natural")},
         }) {
        SCOPED_TRACE(c.name);
        // SetUp() runs once for the whole table, so the previous row's keys must go before this
        // row is seeded.
        testing::clearUserSettings();
        if (c.presets.isValid()) store(kCustomKey, c.presets);
        store(kActiveKey, c.active);
        ComposerStore composer;
        EXPECT_EQ(composer.custom().size(), c.customCount);
        EXPECT_EQ(composer.activeID(), QString::fromLatin1(c.activeID));
        EXPECT_EQ(stored(kActiveKey), c.activeStored);
        EXPECT_EQ(stored(kCustomKey), c.presets); // start-up never rewrites the presets
    }
}

// Damaged preset text must not be lost: the store works with the elements it could decode, and its
// first save keeps the original text under a second key.
TEST_F(ComposerStoreTest, UnreadablePresetsKeepTheValidOnesAndSurviveTheNextSave) {
    const VoicePreset a = custom(QStringLiteral("custom-a"), QStringLiteral("A"), 0.3);
    const VoicePreset b = custom(QStringLiteral("custom-b"), QStringLiteral("B"), -0.4);
    // Element b comes last, so searching from the end hits its "loudness" and leaves a whole. The
    // 13 characters removed are the 12 of ,"loudness": and one of the value.
    const QByteArray encoded = *VoicePreset::encodeList({a, b});
    // The second element loses its "loudness".
    const QString oneBad = QString::fromUtf8(
        QByteArray(encoded).replace(encoded.lastIndexOf(",\"loudness\""), 13, ""));
    struct Case {
        const char* name;
        QString text;
        QList<VoicePreset> kept;
    };
    for (const Case& c :
         {Case{"one bad element", oneBad, {a}}, Case{"not JSON", QStringLiteral("[{\"id\":"), {}},
          Case{"not an array", QStringLiteral("{\"id\":\"custom-a\"}"), {}}}) {
        SCOPED_TRACE(c.name);
        testing::clearUserSettings();
        store(kCustomKey, c.text);
        ComposerStore composer;
        EXPECT_EQ(composer.custom(), c.kept);
        EXPECT_FALSE(stored(kUnreadableKey).isValid()); // nothing written at start-up

        // The first save happens here. The copy must hold the seeded text to the letter, while the
        // main key gets the decoded presets followed by the new one, so {a, created} in the first
        // row.
        const VoicePreset created = composer.createCustom();
        EXPECT_EQ(stored(kUnreadableKey).toString(), c.text);
        QList<VoicePreset> expected = c.kept;
        expected.append(created);
        EXPECT_EQ(storedPresets(), expected);

        // Copied once: a later save leaves the copy alone.
        store(kUnreadableKey, QStringLiteral("older copy"));
        // The marker has replaced the real copy, so copying again during this second save would
        // show as a changed value.
        composer.deletePreset(created.id);
        EXPECT_EQ(stored(kUnreadableKey).toString(), QStringLiteral("older copy"));
        EXPECT_EQ(storedPresets(), c.kept);
    }
}

// Copying aside depends on a failed decode, not on saving: this seeded list decodes fully, so the
// save leaves the second key unset.
TEST_F(ComposerStoreTest, ReadableStoredPresetsAreNotCopiedAside) {
    store(kCustomKey, QString::fromUtf8(*VoicePreset::encodeList({custom("custom-a", "A")})));
    ComposerStore composer;
    composer.createCustom();
    EXPECT_FALSE(stored(kUnreadableKey).isValid());
    EXPECT_EQ(composer.custom().size(), 2);
}

// Without a source, or with the first built-in as source, the base name is "My preset"; copying
// Studio gives "Studio copy". A taken name gets a number starting at 2. Creating a preset does not
// make it active.
TEST_F(ComposerStoreTest, CreatedNamesAreUnique) {
    ComposerStore composer;
    QSignalSpy customSpy(&composer, &ComposerStore::customChanged);
    QSignalSpy changedSpy(&composer, &ComposerStore::changed);
    EXPECT_EQ(composer.createCustom().name, QStringLiteral("My preset"));
    EXPECT_EQ(composer.createCustom(VoicePreset::builtIns()[0]).name,
              QStringLiteral("My preset 2"));
    EXPECT_EQ(composer.createCustom().name, QStringLiteral("My preset 3"));
    EXPECT_EQ(customSpy.count(), 3);
    EXPECT_EQ(changedSpy.count(), 3);
    EXPECT_EQ(composer.activeID(), QStringLiteral("natural"));

    const VoicePreset studio = VoicePreset::builtIns()[1];
    const VoicePreset copy = composer.createCustom(studio);
    EXPECT_EQ(copy.name, QStringLiteral("Studio copy"));
    EXPECT_FALSE(copy.builtIn);
    EXPECT_TRUE(copy.id.startsWith(QStringLiteral("custom-")));
    EXPECT_EQ(copy.id.size(), 7 + 36);
    // With the source's id, name and builtIn flag put back, only the remaining fields could
    // differ, so equality shows that they were carried over.
    VoicePreset sameValues = copy;
    sameValues.id = studio.id;
    sameValues.name = studio.name;
    sameValues.builtIn = true;
    EXPECT_EQ(sameValues, studio);
    EXPECT_EQ(composer.createCustom(studio).name, QStringLiteral("Studio copy 2"));

    EXPECT_EQ(storedPresets(), composer.custom());
    EXPECT_EQ(composer.custom().size(), 5);
}

// The raw name keeps the padding, two spaces on each side of "Evening", and then gets " copy".
// displayName() trims only the ends, so three inner spaces remain. Clashes are found on the shown
// form; comparing raw names could let two presets look the same.
TEST_F(ComposerStoreTest, PaddedNamesAreComparedAsShown) {
    ComposerStore composer;
    const VoicePreset evening =
        composer.createCustom(custom(QStringLiteral("custom-e"), QStringLiteral("  Evening  ")));
    // The source: a padded custom preset; its copies must not look alike.
    const VoicePreset first =
        composer.createCustom(custom(QStringLiteral("custom-x"), QStringLiteral("  Evening  ")));
    const VoicePreset second =
        composer.createCustom(custom(QStringLiteral("custom-x"), QStringLiteral("  Evening  ")));
    EXPECT_EQ(evening.name, QStringLiteral("  Evening   copy"));
    EXPECT_EQ(evening.displayName(), QStringLiteral("Evening   copy"));
    EXPECT_EQ(first.displayName(), QStringLiteral("Evening   copy 2"));
    EXPECT_EQ(second.displayName(), QStringLiteral("Evening   copy 3"));
}

TEST_F(ComposerStoreTest, UntitledPresetsGetNumbers) {
    ComposerStore composer;
    VoicePreset nameless = composer.createCustom();
    nameless.name = QString();
    composer.update(nameless);
    EXPECT_EQ(composer.preset(nameless.id)->displayName(), QStringLiteral("Untitled preset"));
    // An empty name is shown as "Untitled preset", and uniqueName() checks shown names, so that
    // text counts as taken although no preset stores it. Built-in names count too, which is why
    // "Studio" becomes "Studio 2".
    EXPECT_EQ(composer.uniqueName(QStringLiteral("Untitled preset")),
              QStringLiteral("Untitled preset 2"));
    EXPECT_EQ(composer.uniqueName(QStringLiteral("Studio")), QStringLiteral("Studio 2"));
    EXPECT_EQ(composer.uniqueName(QStringLiteral("Fresh")), QStringLiteral("Fresh"));
}

// A stored custom preset may carry a built-in's id. Lookup then returns the built-in, so the one
// named "Mine" cannot be reached by its id.
TEST_F(ComposerStoreTest, PresetLooksUpBuiltInsFirst) {
    store(kCustomKey, QString::fromUtf8(*VoicePreset::encodeList(
                          {custom(QStringLiteral("studio"), QStringLiteral("Mine")),
                           custom(QStringLiteral("custom-a"), QStringLiteral("A"))})));
    ComposerStore composer;
    EXPECT_TRUE(composer.preset(QStringLiteral("studio"))->builtIn);
    EXPECT_EQ(composer.preset(QStringLiteral("custom-a"))->name, QStringLiteral("A"));
    EXPECT_FALSE(composer.preset(QStringLiteral("custom-b")).has_value());
    // Where preset() gives no value, presetOrEmpty() gives a preset with an empty id, so a caller
    // has to test the id.
    EXPECT_EQ(composer.presetOrEmpty(QStringLiteral("custom-b")).id, QString());
    EXPECT_EQ(composer.presetOrEmpty(QStringLiteral("custom-a")).summary(),
              QStringLiteral("Custom preset"));
}

TEST_F(ComposerStoreTest, UpdatesThatChangeNothingNeitherSaveNorSignal) {
    ComposerStore composer;
    const VoicePreset mine = composer.createCustom();
    const QVariant before = stored(kCustomKey);
    store(kCustomKey, QStringLiteral("sentinel")); // any save would replace it
    QSignalSpy changedSpy(&composer, &ComposerStore::changed);

    VoicePreset builtIn = VoicePreset::builtIns()[1];
    builtIn.bass = 0.9;
    VoicePreset unknown = mine;
    unknown.id = QStringLiteral("custom-unknown");
    unknown.bass = 0.9;
    // Three updates to be ignored: a changed built-in, a changed preset whose id is not in the
    // list, and the stored preset with the values it already has.
    for (const VoicePreset& p : {builtIn, unknown, mine}) {
        SCOPED_TRACE(p.id.toStdString());
        composer.update(p);
    }
    composer.deletePreset(QStringLiteral("studio"));
    composer.deletePreset(QStringLiteral("custom-unknown"));
    composer.setActiveID(QStringLiteral("natural"));
    EXPECT_EQ(changedSpy.count(), 0);
    EXPECT_EQ(stored(kCustomKey).toString(), QStringLiteral("sentinel"));
    EXPECT_EQ(composer.custom().size(), 1);
    EXPECT_NE(before, QVariant());
}

TEST_F(ComposerStoreTest, UpdateOfTheActivePresetSignalsOnceMore) {
    ComposerStore composer;
    const VoicePreset a = composer.createCustom();
    const VoicePreset b = composer.createCustom();
    composer.setActiveID(a.id);
    EXPECT_EQ(stored(kActiveKey).toString(), a.id);
    QSignalSpy changedSpy(&composer, &ComposerStore::changed);
    QSignalSpy customSpy(&composer, &ComposerStore::customChanged);

    VoicePreset renamedB = b;
    renamedB.name = QStringLiteral("Other");
    composer.update(renamedB);
    EXPECT_EQ(changedSpy.count(), 1);

    VoicePreset renamedA = a;
    renamedA.name = QStringLiteral("My preset 2"); // names are not made unique here
    renamedA.loudness = 0.4;
    composer.update(renamedA);
    // An update sends changed once, and a second time if the preset is the active one: 1 for b
    // plus 2 for a makes 3. customChanged comes once per update, hence 2.
    EXPECT_EQ(changedSpy.count(), 3);
    EXPECT_EQ(customSpy.count(), 2);
    // Updates replace in place: b was edited first, yet a keeps its position at the front.
    EXPECT_EQ(storedPresets(), (QList<VoicePreset>{renamedA, renamedB}));
}

TEST_F(ComposerStoreTest, DeletingTheActivePresetMakesNaturalActive) {
    ComposerStore composer;
    const VoicePreset a = composer.createCustom();
    const VoicePreset b = composer.createCustom();
    composer.setActiveID(b.id);
    QSignalSpy activeSpy(&composer, &ComposerStore::activeIDChanged);

    composer.deletePreset(a.id);
    EXPECT_EQ(activeSpy.count(), 0);
    EXPECT_EQ(storedPresets(), QList<VoicePreset>{b});

    // Deleting the active preset also stores the fallback id, and the emptied list is written as
    // "[]" instead of the key being removed.
    composer.deletePreset(b.id);
    EXPECT_EQ(activeSpy.count(), 1);
    EXPECT_EQ(composer.activeID(), QStringLiteral("natural"));
    EXPECT_EQ(stored(kActiveKey).toString(), QStringLiteral("natural"));
    EXPECT_EQ(stored(kCustomKey).toString(), QStringLiteral("[]"));

    // A new store reads back what was left.
    ComposerStore again;
    EXPECT_TRUE(again.custom().isEmpty());
    EXPECT_EQ(again.activeID(), QStringLiteral("natural"));
}

TEST_F(ComposerStoreTest, ActiveIdIsStoredOnlyWhenItChanges) {
    ComposerStore composer;
    QSignalSpy activeSpy(&composer, &ComposerStore::activeIDChanged);
    QSignalSpy changedSpy(&composer, &ComposerStore::changed);
    composer.setActiveID(QStringLiteral("warm"));
    composer.setActiveID(QStringLiteral("warm"));
    EXPECT_EQ(activeSpy.count(), 1);
    EXPECT_EQ(changedSpy.count(), 1);
    EXPECT_EQ(stored(kActiveKey).toString(), QStringLiteral("warm"));
    // The id is stored without a check that a preset has it. The next start-up replaces such an id
    // with "natural", as the "unknown id" row of StartUpTable shows.
    composer.setActiveID(QStringLiteral("custom-none")); // not prevented
    EXPECT_EQ(composer.activeID(), QStringLiteral("custom-none"));
    EXPECT_EQ(stored(kActiveKey).toString(), QStringLiteral("custom-none"));
}

} // namespace
} // namespace calmora
