/*
 * Turns the text values of an INI document into the suppressor's numeric settings. DfConfigReader
 * looks up its two main sections once, and its methods fetch keys from them and pass the text to
 * the number parsers. A missing section or required key throws, while unparsable text comes back
 * as an Error that each caller hands on at once. The order of reads is therefore part of the
 * behaviour, because the first failure met is the one reported; readDfConfig fixes that order for
 * a whole document.
 */
#include "denoiser/df_config.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

namespace calmora::df {

namespace {

// The returned reference points into config, so it is valid only as long as the document is.
const IniDocument::Section& requireSection(const IniDocument& config, std::string_view name) {
    const IniDocument::Section* section = config.section(name);
    if (section == nullptr) fatal("missing configuration section \"" + std::string(name) + "\"");
    return *section;
}

// Returns null for an absent key, which lets callers choose between a fallback and a fatal
// failure; the pointer refers to the section's own string.
const std::string* find(const IniDocument::Section& section, std::string_view key) {
    const auto it = section.find(key);
    return it == section.end() ? nullptr : &it->second;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The casts matter: std::tolower is undefined for negative char values other than
               // EOF.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

Result<std::uint64_t> parseUnsigned(std::string_view text) {
    if (text.empty()) return Error("cannot parse integer from empty string");
    std::string_view digits = text;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return Error("invalid digit found in string");
    std::uint64_t value = 0;
    bool overflow = false;
    for (const char c : digits) {
        if (c < '0' || c > '9') return Error("invalid digit found in string");
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests value * 10 + digit against the maximum without computing it. For
        // 18446744073709551615 the last digit 5 gives a limit of 1844674407370955161, equal to
        // value, so it fits; a last digit of 6 lowers the limit by one and overflows. The loop
        // carries on after an overflow so that a later bad character is still reported as an
        // invalid digit.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
        value = value * 10 + digit;  // wraps after an overflow; the value is then discarded
    }
    if (overflow) return Error("number too large to fit in target type");
    return value;
}

Result<float> parseFloat(std::string_view text) {
    if (text.empty()) return Error("cannot parse float from empty string");
    const Error invalid("invalid float literal");
    bool negative = false;
    std::string_view body = text;
    // The sign is taken off here because std::from_chars does not accept a leading '+'; it is
    // applied again at the end, so "-inf" and "-0" work too.
    if (body.front() == '+' || body.front() == '-') {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (body.empty()) return invalid;

    float magnitude = 0.0f;
    if (equalsIgnoringCase(body, "inf") || equalsIgnoringCase(body, "infinity")) {
        magnitude = std::numeric_limits<float>::infinity();
    } else if (equalsIgnoringCase(body, "nan")) {
        magnitude = std::numeric_limits<float>::quiet_NaN();
    } else {
        // Only digits, one optional point and an optional exponent: no hexadecimal forms, no
        // "nan(...)", no blanks.
        const bool plainDecimal = std::all_of(body.begin(), body.end(), [](char c) {
            return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' ||
                   c == '-';
        });
        // One sign is already gone, so another here means input such as "--1", which from_chars
        // would otherwise read as -1.
        if (!plainDecimal || body.front() == '+' || body.front() == '-') return invalid;
        const char* first = body.data();
        const char* last = body.data() + body.size();
        auto [end, ec] = std::from_chars(first, last, magnitude, std::chars_format::general);
        // The whole text must be consumed: "1.2.3" and "1e" stop early and are rejected.
        if (end != last) return invalid;
        // from_chars leaves magnitude unchanged when the value is out of range, so the result has
        // to be worked out separately.
        if (ec == std::errc::result_out_of_range) {
            // Beyond the float range: infinity when too large, zero when too small (through a
            // double, whose range covers every such literal of reasonable length).
            double wide = 0.0;
            auto [wideEnd, wideEc] = std::from_chars(first, last, wide, std::chars_format::general);
            if (wideEnd != last) return invalid;
            // For example, 1e400 becomes infinity and 1e-400 becomes zero.
            if (wideEc == std::errc::result_out_of_range) {
                // Even a double cannot hold it: decide by the sign of the exponent.
                const auto e = body.find_first_of("eE");
                const bool tiny = e != std::string_view::npos && e + 1 < body.size() &&
                                  body[e + 1] == '-';
                magnitude = tiny ? 0.0f : std::numeric_limits<float>::infinity();
            } else if (std::fabs(wide) > static_cast<double>(std::numeric_limits<float>::max())) {
                magnitude = std::numeric_limits<float>::infinity();
            } else {
                magnitude = static_cast<float>(wide);
            }
        } else if (ec != std::errc()) {
            return invalid;
        }
    }
    return negative ? -magnitude : magnitude;
}

float calc_norm_alpha(std::uint64_t sr, std::uint64_t hop_size, float tau) {
    const float dt = static_cast<float>(hop_size) / static_cast<float>(sr);
    const float a = std::exp(-dt / tau);
    // 10^p as a 32-bit integer holds up to p = 9; a factor that still rounds to 1 there (or is not
    // a number) has no valid result.
    std::int32_t power = 100;
    for (int p = 3; p <= 9; ++p) {
        power *= 10;
        const auto scale = static_cast<float>(power);
        // Keeps the fewest decimals, from three up, that still give a factor below 1. With a hop
        // of 0.01 s, tau = 1 gives a of about 0.99005 and r = 0.99 at once; tau = 100 gives about
        // 0.9999, which rounds to 1 at three decimals and to 0.9999 at four.
        const float r = std::round(a * scale) / scale;
        // A NaN fails this comparison on every pass and so ends in the fatal call.
        if (r < 1.0f) return r;
    }
    fatal("assertion failed: norm_tau gives a smoothing factor below 1");
}

// Members are initialised in declaration order, so a missing "kestrin" is reported before a
// missing "df". Both pointers refer into config.
DfConfigReader::DfConfigReader(const IniDocument& config)
    : m_config(config), m_kestrin(&requireSection(config, "kestrin")),
      m_df(&requireSection(config, "df")) {}

// Separates the two kinds of failure: an absent key throws, while text that is present but
// malformed returns the parser's Error.
Result<std::uint64_t> DfConfigReader::integer(const IniDocument::Section& section,
                                              std::string_view key) const {
    const std::string* text = find(section, key);
    if (text == nullptr) fatal("missing configuration key \"" + std::string(key) + "\"");
    return parseUnsigned(*text);
}

Result<std::uint64_t> DfConfigReader::integerWithFallback(std::string_view key) const {
    // A key in "df" wins even if its text is malformed; that gives an error and does not fall back
    // to "kestrin".
    return integer(find(*m_df, key) != nullptr ? *m_df : *m_kestrin, key);
}

Result<EncoderShape> DfConfigReader::encoderShape() const {
    auto nbErb = integer(*m_df, "nb_erb");
    // Moves the Error out so that it can be wrapped in this method's own Result type.
    if (!nbErb) return std::move(nbErb).error();
    auto nbDf = integer(*m_df, "nb_df");
    if (!nbDf) return std::move(nbDf).error();
    return EncoderShape{nbErb.value(), nbDf.value()};
}

Result<ErbDecoderShape> DfConfigReader::erbDecoderShape() const {
    auto nbErb = integer(*m_df, "nb_erb");
    if (!nbErb) return std::move(nbErb).error();
    // readDfConfig calls this before values(), so a bad conv_ch is reported ahead of a bad sr.
    auto convCh = integer(*m_kestrin, "conv_ch");
    if (!convCh) return std::move(convCh).error();
    return ErbDecoderShape{nbErb.value(), convCh.value()};
}

Result<DfDecoderShape> DfConfigReader::dfDecoderShape() const {
    auto nbErb = integer(*m_df, "nb_erb");
    if (!nbErb) return std::move(nbErb).error();
    auto nbDf = integer(*m_df, "nb_df");
    if (!nbDf) return std::move(nbDf).error();
    auto convCh = integer(*m_kestrin, "conv_ch");
    if (!convCh) return std::move(convCh).error();
    return DfDecoderShape{nbErb.value(), nbDf.value(), convCh.value()};
}

Result<DfConfig> DfConfigReader::values() const {
    DfConfig c;
    struct Key {
        std::string_view name;
        const IniDocument::Section* section;  // null: "df", else "kestrin"
        std::uint64_t DfConfig::*field;
    };
    // The table order is the reading order and decides which bad key is reported first, so
    // reordering rows changes behaviour.
    const Key keys[] = {
        {"sr", m_df, &DfConfig::sr},
        {"hop_size", m_df, &DfConfig::hop_size},
        {"fft_size", m_df, &DfConfig::fft_size},
        {"min_nb_erb_freqs", m_df, &DfConfig::min_nb_erb_freqs},
        {"nb_erb", m_df, &DfConfig::nb_erb},
        {"nb_df", m_df, &DfConfig::nb_df},
        {"df_order", nullptr, &DfConfig::df_order},
        {"conv_lookahead", m_kestrin, &DfConfig::conv_lookahead},
        {"df_lookahead", nullptr, &DfConfig::df_lookahead},
    };
    for (const Key& key : keys) {
        auto value = key.section != nullptr ? integer(*key.section, key.name)
                                            : integerWithFallback(key.name);
        if (!value) return std::move(value).error();
        // Writes through the row's member pointer, so a further integer key needs just a field and
        // a row.
        c.*key.field = value.value();
    }

    // When norm_alpha is present, norm_tau is not looked up, so it may be absent or malformed.
    if (const std::string* alpha = find(*m_df, "norm_alpha")) {
        auto parsed = parseFloat(*alpha);
        if (!parsed) return std::move(parsed).error();
        c.norm_alpha = parsed.value();
    } else {
        const std::string* tauText = find(*m_df, "norm_tau");
        if (tauText == nullptr) fatal("missing configuration key \"norm_tau\"");
        auto tau = parseFloat(*tauText);
        if (!tau) return std::move(tau).error();
        // Depends on sr and hop_size, so it must come after the loop that fills them.
        c.norm_alpha = calc_norm_alpha(c.sr, c.hop_size, tau.value());
    }

    // A real transform of fft_size samples has this many distinct bins, for example 481 for 960.
    c.n_freqs = c.fft_size / 2 + 1;
    c.lookahead = std::max(c.conv_lookahead, c.df_lookahead);
    return c;
}

Result<void> DfConfigReader::checkModelType() const {
    // Looked up here and not in the constructor, so a missing "train" shows up only after the
    // earlier reads have succeeded.
    const IniDocument::Section& train = requireSection(m_config, "train");
    const std::string* model = find(train, "model");
    if (model == nullptr) fatal("missing configuration key \"model\"");
    // The match is exact, including case.
    if (*model == "kestrin3") return {};
    if (*model == "kestrin2") {
        return Error("Kestrin2 models are deprecated. Please use version v0.3.1 for these models.");
    }
    return Error("Unsupported model type " + *model);
}

Result<DfConfig> readDfConfig(const IniDocument& config) {
    const DfConfigReader reader(config);
    // The shapes themselves are dropped; these calls are made for their failures, in the order the
    // model builder meets them.
    if (auto shape = reader.encoderShape(); !shape) return std::move(shape).error();
    if (auto shape = reader.erbDecoderShape(); !shape) return std::move(shape).error();
    if (auto shape = reader.dfDecoderShape(); !shape) return std::move(shape).error();
    auto values = reader.values();
    if (!values) return values;
    // Comes last so that a bad number is reported before an unsupported model; the values are
    // returned only once the model type is accepted.
    if (auto type = reader.checkModelType(); !type) return std::move(type).error();
    return values;
}

}  // namespace calmora::df
