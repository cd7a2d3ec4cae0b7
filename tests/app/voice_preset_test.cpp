// The built-in presets, display names and summaries, and the presets' JSON.
#include "app/voice_preset.h"

#include <QSet>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace calmora {
namespace {

TEST(VoicePreset, BuiltInsInOrderWithTheirValues) {
    const QList<VoicePreset>& presets = VoicePreset::builtIns();
    ASSERT_EQ(presets.size(), 7);
    // The order is part of the contract: the tests here pick presets by index, such as 1 for
    // studio and 2 for podcast.
    const char* ids[] = {"natural", "studio", "podcast", "warm", "clear", "broadcast", "deep"};
    const char* names[] = {"Natural", "Studio", "Podcast", "Warm", "Clear", "Broadcast", "Deep"};
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(ids[i]);
        EXPECT_EQ(presets[i].id, QString::fromLatin1(ids[i]));
        EXPECT_EQ(presets[i].name, QString::fromLatin1(names[i]));
        EXPECT_TRUE(presets[i].builtIn);
    }
    const VoicePreset& broadcast = presets[5];
    // Exact comparison works here because both sides are the same decimal literal turned into a
    // double.
    EXPECT_EQ(broadcast.bass, 0.5);
    EXPECT_EQ(broadcast.warmth, 0.2);
    EXPECT_EQ(broadcast.clarity, 0.55);
    EXPECT_EQ(broadcast.air, 0.3);
    EXPECT_EQ(broadcast.deess, 0.6);
    EXPECT_EQ(broadcast.leveler, 0.85);
    EXPECT_EQ(broadcast.loudness, 0.7);
    EXPECT_EQ(presets[3].air, -0.1);     // warm
    EXPECT_EQ(presets[6].clarity, -0.1); // deep
    const CalmoraVoiceParams params = presets[1].voiceParams(true);
    EXPECT_TRUE(params.enabled);
    // Compared as float, with room for the rounding of 0.7 on its way from double.
    EXPECT_FLOAT_EQ(params.leveler, 0.7f);
}

// The summary depends on the id alone and the name on the name alone. A podcast preset without a
// name keeps its podcast summary, and the id "Studio" is a custom preset because ids are
// case-sensitive. Names are trimmed at both ends, and one that is blank after that shows as
// Untitled preset.
TEST(VoicePreset, DisplayNameAndSummary) {
    struct Case {
        const char* id;
        QString name;
        const char* display;
        const char* summary;
    };
    for (const Case& c :
         {Case{"natural", QStringLiteral("Natural"), "Natural",
               "Your voice as it is, just without the noise"},
          Case{"studio", QStringLiteral("Studio"), "Studio",
               "Polished and balanced, like a studio mic"},
          Case{"podcast", {}, "Untitled preset", "Full, even and present, like a podcast mic"},
          Case{"warm", {}, "Untitled preset", "Rich and relaxed, softer highs"},
          Case{"clear", {}, "Untitled preset", "Crisp and easy to understand"},
          Case{"broadcast", {}, "Untitled preset", "Radio-host punch, loud and consistent"},
          Case{"deep", {}, "Untitled preset", "More low end for a bigger voice"},
          Case{"custom-1", QStringLiteral("  Evening \n"), "Evening", "Custom preset"},
          Case{"custom-2", QStringLiteral(" \t\n "), "Untitled preset", "Custom preset"},
          Case{"Studio", QStringLiteral("x"), "x", "Custom preset"}}) {
        SCOPED_TRACE(c.id);
        VoicePreset p;
        p.id = QString::fromLatin1(c.id);
        p.name = c.name;
        EXPECT_EQ(p.displayName(), QString::fromUtf8(c.display));
        EXPECT_EQ(p.summary(), QString::fromUtf8(c.summary));
    }
}

TEST(VoicePreset, EqualityAndHashCoverEveryField) {
    const VoicePreset base = VoicePreset::builtIns()[1];
    QSet<VoicePreset> all{base};
    // Pointers to members let one loop change each numeric field in turn. A new numeric field in
    // VoicePreset has to be added here to be covered.
    double VoicePreset::*values[] = {
        &VoicePreset::bass,  &VoicePreset::warmth,  &VoicePreset::clarity, &VoicePreset::air,
        &VoicePreset::deess, &VoicePreset::leveler, &VoicePreset::loudness};
    for (auto field : values) {
        VoicePreset p = base;
        p.*field += 0.01;
        EXPECT_NE(p, base);
        all.insert(p);
    }
    VoicePreset renamed = base;
    // The trailing space counts in the comparison, although displayName() would trim it away.
    renamed.name = QStringLiteral("Studio ");
    VoicePreset custom = base;
    custom.builtIn = false;
    VoicePreset otherId = base;
    otherId.id = QStringLiteral("custom-x");
    for (const VoicePreset& p : {renamed, custom, otherId}) {
        EXPECT_NE(p, base);
        all.insert(p);
    }
    // The base, 7 changed numbers and 3 other changes: 1 + 7 + 3 = 11. Fewer would mean that two
    // different presets compared equal.
    EXPECT_EQ(all.size(), 11);
}

TEST(VoicePresetJson, WritesKeysInOrderAndReadsBack) {
    VoicePreset p;
    p.id = QStringLiteral("custom-1");
    // Covers the characters that need care in JSON: quote, backslash, a letter outside ASCII and a
    // control character.
    p.name = QStringLiteral("Quote \" and \\ and \u00e9\n");
    p.bass = -0.25;
    p.warmth = 0.1;
    p.clarity = 1e-7;
    p.air = 0.35;
    p.deess = 1;
    const auto encoded = VoicePreset::encodeList({p, VoicePreset::builtIns()[2]});
    ASSERT_TRUE(encoded.has_value());
    EXPECT_TRUE(encoded->startsWith(
        R"([{"id":"custom-1","name":"Quote \" and \\ and )"
        "\xC3\xA9"
        R"(\u000a","builtIn":false,)"
        R"("bass":-0.25,"warmth":0.1,"clarity":1e-07,"air":0.35,"deess":1,"leveler":0,"loudness":0},)"));
    // Starts as true, so the check below passes only if decodeList() sets it to false.
    bool dropped = true;
    const QList<VoicePreset> back = VoicePreset::decodeList(*encoded, &dropped);
    EXPECT_FALSE(dropped);
    EXPECT_EQ(back, (QList<VoicePreset>{p, VoicePreset::builtIns()[2]}));
    EXPECT_EQ(VoicePreset::encodeList({}), QByteArray("[]"));
}

TEST(VoicePresetJson, NonFiniteValuesCannotBeEncoded) {
    for (double bad :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        VoicePreset p = VoicePreset::builtIns()[0];
        p.loudness = bad;
        // One bad value fails the whole list; the valid preset before it is not written alone.
        EXPECT_FALSE(VoicePreset::encodeList({VoicePreset::builtIns()[1], p}).has_value());
    }
}

TEST(VoicePresetJson, DecodesElementByElement) {
    const QByteArray good = *VoicePreset::encodeList({VoicePreset::builtIns()[1]});
    // Cuts off the opening and closing bracket, leaving the bare object to build lists from.
    const QByteArray goodObject = good.mid(1, good.size() - 2);
    struct Case {
        const char* name;
        QByteArray json;
        qsizetype kept;
        bool dropped;
    };
    QByteArray noLoudness = goodObject;
    // replace() changes nothing when it finds no match, so these texts must follow the values of
    // the studio preset. If one of them no longer matched, its case would run on an unchanged
    // object.
    noLoudness.replace(",\"loudness\":0.55", "");
    QByteArray bassAsText = goodObject;
    bassAsText.replace("\"bass\":0.2", "\"bass\":\"0.2\"");
    QByteArray integerValue = goodObject;
    integerValue.replace("\"deess\":0.55", "\"deess\":1");
    // A bad element is left out and its neighbours stay: good, no loudness, good keeps 2 and
    // reports a drop. Text that is not an array keeps nothing and also reports a drop, while an
    // empty array reports none.
    for (const Case& c :
         {Case{"empty array", "[]", 0, false}, Case{"one good", good, 1, false},
          Case{"missing key", "[" + goodObject + "," + noLoudness + "," + goodObject + "]", 2,
               true},
          Case{"wrong type", "[" + bassAsText + "," + goodObject + "]", 1, true},
          Case{"integer value", "[" + integerValue + "]", 1, false},
          Case{"not an object", "[" + goodObject + ",3,null]", 1, true},
          Case{"not an array", goodObject, 0, true}, Case{"not JSON", "presets", 0, true}}) {
        SCOPED_TRACE(c.name);
        // Starts as the opposite of the expected value, so a decodeList() that left it alone would
        // fail the check.
        bool dropped = !c.dropped;
        EXPECT_EQ(VoicePreset::decodeList(c.json, &dropped).size(), c.kept);
        EXPECT_EQ(dropped, c.dropped);
    }
}

} // namespace
} // namespace calmora
