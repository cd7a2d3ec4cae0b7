// An INI document: named sections of string key/value pairs, as read from the model archive's
// "config.ini". Section and key names are case-sensitive and looked up exactly as written.
//
// Syntax accepted by `parse`: "[section]" lines, "key = value" (or "key: value") lines with
// surrounding whitespace trimmed (indentation included: there are no continuation lines),
// full-line comments starting with ';' or '#', inline comments starting with " ;", an optional
// UTF-8 byte-order mark. Keys before the first section belong to the section "". A repeated key
// keeps its last value; a repeated section adds to the earlier one.
//
// Threads: a plain value, [any thread].
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "denoiser/df_error.h"

namespace calmora::df {

class IniDocument {
public:
    using Section = std::map<std::string, std::string, std::less<>>;

    // Parses `text`. A line that is neither a section, a key/value pair, a comment nor blank, a
    // line longer than 197 bytes, or a NUL byte gives an error naming the first such line.
    static Result<IniDocument> parse(std::string_view text);

    // The section with that exact name, or null.
    const Section* section(std::string_view name) const;

    // The value of `key` in `section`, or null when either is missing.
    const std::string* value(std::string_view section, std::string_view key) const;

    // Sets a value, creating the section when needed.
    void set(std::string_view section, std::string_view key, std::string value);

    bool empty() const noexcept { return m_sections.empty(); }
    const std::map<std::string, Section, std::less<>>& sections() const noexcept {
        return m_sections;
    }

private:
    std::map<std::string, Section, std::less<>> m_sections;
};

}  // namespace calmora::df
