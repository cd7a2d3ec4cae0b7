/*
 * Checks how denoiser settings are read from INI text: the number parsers, the smoothing factor
 * derived from a time constant, the reader that turns a parsed document into a configuration, and
 * the INI parser itself. Most reading tests start from one valid text, change a single entry
 * through small helpers, and compare the resulting configuration or failure. Two kinds of failure
 * are kept apart throughout: a value that is present but unusable comes back as an error result,
 * while a missing key or section throws FatalError. The order in which settings are read is part
 * of the contract, since it decides which of several faults is reported.
 */
#include "denoiser/df_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "denoiser/df_error.h"
#include "denoiser/ini_document.h"

namespace calmora::df {
namespace {

// The shipped configuration's keys, with edits applied line by line.
const char* const kConfig = R"([df]
sr = 48000
fft_size = 960
hop_size = 480
nb_erb = 32
nb_df = 96
min_nb_erb_freqs = 2
df_order = 5
df_lookahead = 2
norm_tau = 1
lsnr_max = 35
lsnr_min = -15
pad_mode = output

[kestrin]
conv_ch = 64
conv_lookahead = 2

[train]
model = kestrin3
)";

// The text must be valid INI: a parse failure is recorded with its description, but the value is
// taken either way, so malformed input belongs in the parser tests at the end.
IniDocument document(const std::string& text) {
    auto parsed = IniDocument::parse(text);
    EXPECT_TRUE(parsed.ok()) << (parsed.ok() ? "" : parsed.error().describe());
    return std::move(parsed).value();
}

// The shipped configuration with `key` in `section` set to `value` (or removed when null).
IniDocument configWith(std::string_view section, std::string_view key, const char* value) {
    // The document is rebuilt entry by entry into an empty one, leaving out the edited key. A
    // section that loses its only key is therefore not copied at all: removing "model" also
    // removes "train".
    IniDocument doc = document(kConfig);
    IniDocument edited;
    for (const auto& [name, keys] : doc.sections()) {
        for (const auto& [k, v] : keys) {
            if (name == section && k == key) continue;
            edited.set(name, k, v);
        }
    }
    // Only a null pointer means removal. The new entry is set last, so a key that the base text
    // lacks, such as norm_alpha, can be added the same way.
    if (value != nullptr) edited.set(section, key, value);
    return edited;
}

IniDocument withoutSection(const IniDocument& doc, std::string_view section) {
    IniDocument edited;
    for (const auto& [name, keys] : doc.sections()) {
        if (name == section) continue;
        for (const auto& [k, v] : keys) edited.set(name, k, v);
    }
    return edited;
}

// Success becomes a fixed text, so a comparison with an expected message fails readably instead of
// asking a successful result for its error. A FatalError is not caught here and ends the test.
std::string errorOf(const IniDocument& config) {
    auto result = readDfConfig(config);
    return result.ok() ? std::string("(no error)") : result.error().message();
}

TEST(ParseUnsigned, AcceptsPlainDecimalsWithAnOptionalPlus) {
    struct Case {
        const char* text;
        std::uint64_t value;
        const char* error;  // null: success
    };
    // The first row names Case so that the list's element type can be deduced; the remaining rows
    // can then be bare braces. The two 20-digit rows sit on either side of the 64-bit limit: 2^64
    // - 1 is accepted and 2^64 is rejected rather than wrapped. A minus sign is refused even for
    // zero, and one plus is the most that may lead.
    for (const Case c : {Case{"32", 32, nullptr},
                         {"+32", 32, nullptr},
                         {"0", 0, nullptr},
                         {"007", 7, nullptr},
                         {"18446744073709551615", std::numeric_limits<std::uint64_t>::max(), nullptr},
                         {"18446744073709551616", 0, "number too large to fit in target type"},
                         {"99999999999999999999999", 0, "number too large to fit in target type"},
                         {"", 0, "cannot parse integer from empty string"},
                         {"32x", 0, "invalid digit found in string"},
                         {"-32", 0, "invalid digit found in string"},
                         {"-0", 0, "invalid digit found in string"},
                         {"+", 0, "invalid digit found in string"},
                         {"++3", 0, "invalid digit found in string"},
                         {"3.0", 0, "invalid digit found in string"},
                         {" 3", 0, "invalid digit found in string"}}) {
        SCOPED_TRACE(c.text);
        const auto result = parseUnsigned(c.text);
        if (c.error == nullptr) {
            ASSERT_TRUE(result.ok());
            EXPECT_EQ(result.value(), c.value);
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().message(), c.error);
        }
    }
}

TEST(ParseFloat, AcceptsDecimalFloatsAndNamedValues) {
    struct Case {
        const char* text;
        float value;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // Magnitude is not a reason to fail: 1e40 is beyond the largest float (about 3.4e38) and
    // becomes infinity, and 1e-50 is below the smallest subnormal and becomes zero. 0.99000001
    // lies closer to 0.99f than to its neighbours, which are about 6e-8 away, so exact comparison
    // holds.
    for (const Case c : {Case{"1", 1.0f}, {"0.95", 0.95f}, {"+1.5", 1.5f}, {"-2", -2.0f},
                         {"1e-3", 1e-3f}, {"2.5E2", 250.0f}, {".5", 0.5f}, {"5.", 5.0f},
                         {"inf", inf}, {"-Infinity", -inf}, {"1e40", inf}, {"-1e400", -inf},
                         {"1e-50", 0.0f}, {"0.99000001", 0.99f}}) {
        SCOPED_TRACE(c.text);
        const auto result = parseFloat(c.text);
        ASSERT_TRUE(result.ok()) << result.error().message();
        EXPECT_EQ(result.value(), c.value);
    }
    // NaN is checked apart from the table because it compares unequal to itself.
    const auto nan = parseFloat("NaN");
    ASSERT_TRUE(nan.ok());
    EXPECT_TRUE(std::isnan(nan.value()));
}

TEST(ParseFloat, RejectsEverythingElse) {
    // Several of these, such as "0x10", "nan(1)" and " 1", are forms that strtof takes, so
    // replacing the parser with it would loosen the format. Others, such as "1 ", "1e" and
    // "infinit", start with a valid number or name but do not end with it: the whole text has to
    // match.
    for (const char* text : {"abc", "1.2.3", "0x10", "nan(1)", " 1", "1 ", "1e", "e5", ".", "+-1",
                             "--1", "1,5", "infinit"}) {
        SCOPED_TRACE(text);
        const auto result = parseFloat(text);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(), "invalid float literal");
    }
    EXPECT_EQ(parseFloat("").error().message(), "cannot parse float from empty string");
}

TEST(NormAlpha, RoundsToTheFirstPrecisionBelowOne) {
    struct Case {
        float tau, alpha;
    };
    // The expected values agree with exp(-hop / (sr x tau)), rounded to few decimals but kept
    // below one. With tau 100 the exponent is -0.0001 and the factor about 0.99990: three decimals
    // would give 1.000, so a fourth is needed and the result is 0.9999.
    for (const Case c : {Case{1.0f, 0.99f}, {0.5f, 0.98f}, {2.0f, 0.995f}, {10.0f, 0.999f},
                         {100.0f, 0.9999f}}) {
        SCOPED_TRACE(c.tau);
        EXPECT_EQ(calc_norm_alpha(48000, 480, c.tau), c.alpha);
    }
    // 160 samples at 16 kHz last 10 ms, just like 480 at 48 kHz, so the same tau gives the same
    // factor: only the hop's duration matters.
    EXPECT_EQ(calc_norm_alpha(16000, 160, 1.0f), 0.99f);
}

TEST(NormAlpha, TimeConstantsWithoutAFactorBelowOneAreFatal) {
    // By the same formula, -1 gives a factor above one, infinity gives exactly one, and 1e9 gives
    // one so close to it that a float cannot tell them apart. No number of decimals brings these
    // below one, so the search for a precision has to end in an exception.
    for (const float tau : {-1.0f, std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN(), 1e9f}) {
        SCOPED_TRACE(tau);
        EXPECT_THROW(calc_norm_alpha(48000, 480, tau), FatalError);
    }
    // A hop of zero samples makes the exponent zero and the factor exactly one, whatever tau is.
    EXPECT_THROW(calc_norm_alpha(48000, 0, 1.0f), FatalError);
}

TEST(ConfigReading, ShippedConfigurationGivesItsValues) {
    const auto result = readDfConfig(document(kConfig));
    ASSERT_TRUE(result.ok()) << result.error().describe();
    const DfConfig& c = result.value();
    EXPECT_EQ(c.sr, 48000u);
    EXPECT_EQ(c.fft_size, 960u);
    EXPECT_EQ(c.hop_size, 480u);
    EXPECT_EQ(c.nb_erb, 32u);
    EXPECT_EQ(c.nb_df, 96u);
    EXPECT_EQ(c.min_nb_erb_freqs, 2u);
    EXPECT_EQ(c.df_order, 5u);
    EXPECT_EQ(c.conv_lookahead, 2u);
    EXPECT_EQ(c.df_lookahead, 2u);
    // The last three values are derived or chosen, not copied: 0.99 comes from norm_tau = 1 with a
    // 10 ms hop, 481 is 960 / 2 + 1 frequency bins, and 2 is the larger of the two lookaheads.
    EXPECT_EQ(c.norm_alpha, 0.99f);
    EXPECT_EQ(c.n_freqs, 481u);
    EXPECT_EQ(c.lookahead, 2u);

    const IniDocument shipped = document(kConfig);
    const DfConfigReader reader(shipped);
    EXPECT_EQ(reader.dfDecoderShape().value().conv_ch, 64u);
    EXPECT_EQ(reader.encoderShape().value().nb_df, 96u);
}

TEST(ConfigReading, DeepFilterKeysFallBackToTheArchitectureSection) {
    // With df_order gone from "df", the 3 in "kestrin" is found. The lookup goes key by key, so
    // df_lookahead still comes from "df" in the same document.
    IniDocument config = configWith("df", "df_order", nullptr);
    config.set("kestrin", "df_order", "3");
    config.set("kestrin", "df_lookahead", "7");  // "df" has its own: not used
    const auto result = readDfConfig(config);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value().df_order, 3u);
    EXPECT_EQ(result.value().df_lookahead, 2u);

    // The fallback section has no df_order in the base text, so removing it from "df" leaves
    // nowhere to look.
    EXPECT_THROW(readDfConfig(configWith("df", "df_order", nullptr)), FatalError);
    IniDocument noLookahead = configWith("df", "df_lookahead", nullptr);
    noLookahead.set("kestrin", "df_lookahead", "4");
    // The fallback value also takes part in the derived lookahead: max(4, 2) = 4.
    EXPECT_EQ(readDfConfig(noLookahead).value().lookahead, 4u);
}

TEST(ConfigReading, LookaheadIsTheLargerOfBoth) {
    EXPECT_EQ(readDfConfig(configWith("kestrin", "conv_lookahead", "3")).value().lookahead, 3u);
    EXPECT_EQ(readDfConfig(configWith("kestrin", "conv_lookahead", "0")).value().lookahead, 2u);
}

TEST(ConfigReading, PresentNormAlphaIsUsedWithoutReadingNormTau) {
    IniDocument config = configWith("df", "norm_alpha", "0.95");
    // An unparsable norm_tau proves that it is not even read when norm_alpha is present; reading
    // it would return a float error.
    config.set("df", "norm_tau", "not a number");
    EXPECT_EQ(readDfConfig(config).value().norm_alpha, 0.95f);
    IniDocument withoutTau = configWith("df", "norm_tau", nullptr);
    withoutTau.set("df", "norm_alpha", "0.5");
    EXPECT_EQ(readDfConfig(withoutTau).value().norm_alpha, 0.5f);
    // Without norm_alpha the factor is derived again: a tau of 10 gives 0.999.
    EXPECT_EQ(readDfConfig(configWith("df", "norm_tau", "10")).value().norm_alpha, 0.999f);
}

TEST(ConfigReading, UnparsableValuesReturnTheParsersMessage) {
    struct Case {
        const char* section;
        const char* key;
        const char* value;
        const char* message;
    };
    // One row per kind of fault, spread over both sections. The norm_alpha row also shows that a
    // bad value is an error in itself, with no retreat to the valid norm_tau beside it.
    for (const Case c : {Case{"df", "nb_erb", "32x", "invalid digit found in string"},
                         {"df", "nb_erb", "-32", "invalid digit found in string"},
                         {"df", "sr", "", "cannot parse integer from empty string"},
                         {"kestrin", "conv_ch", "6 4", "invalid digit found in string"},
                         {"df", "fft_size", "99999999999999999999",
                          "number too large to fit in target type"},
                         {"kestrin", "conv_lookahead", "two", "invalid digit found in string"},
                         {"df", "norm_tau", "1s", "invalid float literal"},
                         {"df", "norm_alpha", "high", "invalid float literal"}}) {
        SCOPED_TRACE(testing::Message() << c.section << "." << c.key << " = " << c.value);
        const auto result = readDfConfig(configWith(c.section, c.key, c.value));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(), c.message);
        // The chain holds just the parser's message, so callers see no added context such as the
        // key's name.
        EXPECT_EQ(result.error().chain().size(), 1u);
    }
    EXPECT_EQ(readDfConfig(configWith("df", "nb_erb", "+32")).value().nb_erb, 32u);
}

TEST(ConfigReading, MissingSectionsAndKeysAreFatal) {
    struct Case {
        const char* section;
        const char* key;  // null: the whole section
    };
    // norm_tau is required here because the base text has no norm_alpha. df_order and df_lookahead
    // are left out of the table, as they have a second section to come from.
    for (const Case c : {Case{"kestrin", nullptr}, {"df", nullptr}, {"train", nullptr},
                         {"df", "nb_erb"}, {"df", "sr"}, {"kestrin", "conv_ch"},
                         {"kestrin", "conv_lookahead"}, {"df", "norm_tau"}, {"train", "model"}}) {
        SCOPED_TRACE(testing::Message() << c.section << "." << (c.key ? c.key : "*"));
        const IniDocument config = c.key == nullptr ? withoutSection(document(kConfig), c.section)
                                                    : configWith(c.section, c.key, nullptr);
        EXPECT_THROW((void)readDfConfig(config), FatalError);
    }
}

TEST(ConfigReading, OnlyKestrin3ModelsAreAccepted) {
    struct Case {
        const char* model;
        const char* message;  // null: accepted
    };
    // The name must match exactly, including case. kestrin2 gets its own advice, while other names
    // are repeated in a general message.
    for (const Case c :
         {Case{"kestrin3", nullptr},
          {"kestrin2", "Kestrin2 models are deprecated. Please use version v0.3.1 for these models."},
          {"kestrin4", "Unsupported model type kestrin4"},
          {"Kestrin3", "Unsupported model type Kestrin3"},
          {"", "Unsupported model type "}}) {
        SCOPED_TRACE(c.model);
        const IniDocument config = configWith("train", "model", c.model);
        // The check is called directly, so the result does not depend on the rest of the
        // configuration.
        const auto result = DfConfigReader(config).checkModelType();
        if (c.message == nullptr) {
            EXPECT_TRUE(result.ok());
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().message(), c.message);
        }
    }
}

TEST(ConfigReading, FailuresComeInReadingOrder) {
    // A value error comes before the model-type check and before its missing section.
    IniDocument config = configWith("train", "model", "kestrin2");
    config.set("df", "sr", "fast");
    EXPECT_EQ(errorOf(config), "invalid digit found in string");
    // Here the later fault would throw. Getting an error back shows that hop_size is parsed before
    // "train" is looked up.
    const IniDocument withoutTrain = withoutSection(configWith("df", "hop_size", "x"), "train");
    EXPECT_EQ(errorOf(withoutTrain), "invalid digit found in string");

    // conv_ch is first needed for the ERB decoder, not the encoder.
    const IniDocument wideChannels = configWith("kestrin", "conv_ch", "wide");
    // Each shape reads what it needs when asked, so one bad value spoils just the shapes that use
    // it.
    const DfConfigReader reader(wideChannels);
    EXPECT_TRUE(reader.encoderShape().ok());
    EXPECT_FALSE(reader.erbDecoderShape().ok());
    EXPECT_FALSE(reader.dfDecoderShape().ok());
}

TEST(IniDocument, ReadsSectionsKeysAndComments) {
    // The text starts with a UTF-8 byte order mark and its first line ends in CRLF; neither may
    // leak into the name or value. A key before any header belongs to the section with the empty
    // name.
    const auto parsed = IniDocument::parse("\xEF\xBB\xBF" "top = 1\r\n"
                                           "; comment\n"
                                           "# another\n"
                                           "[df]\n"
                                           "  sr = 48000   \n"
                                           "\tfft_size=960 ; inline comment\n"
                                           "hop_size: 480\n"
                                           "empty =\n"
                                           "[df]\n"
                                           "sr = 44100\n"
                                           "[Train]\n"
                                           "model = kestrin3\n");
    ASSERT_TRUE(parsed.ok()) << parsed.error().describe();
    const IniDocument& doc = parsed.value();
    EXPECT_EQ(*doc.value("", "top"), "1");
    // The second [df] header continues the first section: sr is replaced, while fft_size and
    // hop_size from the first part remain.
    EXPECT_EQ(*doc.value("df", "sr"), "44100");  // the last value wins
    EXPECT_EQ(*doc.value("df", "fft_size"), "960");
    EXPECT_EQ(*doc.value("df", "hop_size"), "480");
    EXPECT_EQ(*doc.value("df", "empty"), "");
    EXPECT_EQ(doc.value("train", "model"), nullptr);  // names are case-sensitive
    EXPECT_EQ(*doc.value("Train", "model"), "kestrin3");
    EXPECT_EQ(doc.section("kestrin"), nullptr);
}

TEST(IniDocument, RejectsMalformedText) {
    // The four texts are an unclosed header, a line without a separator, a NUL inside a line and
    // an overlong line. The NUL text needs its length, 18, spelled out: built from the pointer
    // alone, the string would end at "sr = 1" and be valid.
    for (const std::string& text :
         {std::string("[df\nsr = 1\n"), std::string("[df]\nsr 48000\n"),
          std::string("[df]\nsr = 1\0x = 2\n", 18),
          std::string("[df]\nkey = ") + std::string(300, 'v') + "\n"}) {
        SCOPED_TRACE(text.substr(0, 20));
        EXPECT_FALSE(IniDocument::parse(text).ok());
    }
    // A text with no lines is valid and gives a document without entries, as opposed to an error.
    EXPECT_TRUE(IniDocument::parse("").ok());
    EXPECT_TRUE(IniDocument::parse("").value().empty());
}

}  // namespace
}  // namespace calmora::df
