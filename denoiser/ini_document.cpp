#include "denoiser/ini_document.h"

#include <ini.h>

#include <string>

namespace calmora::df {

namespace {

// The INI library reads a line into a fixed buffer of INI_MAX_LINE bytes (line end and terminator
// included) and would silently split a longer line; such lines are rejected before parsing.
constexpr std::size_t kMaxLineBytes = INI_MAX_LINE - 3;

int onValue(void* user, const char* section, const char* name, const char* value) {
    static_cast<IniDocument*>(user)->set(section, name, value);
    return 1;
}

}  // namespace

Result<IniDocument> IniDocument::parse(std::string_view text) {
    // Each line goes to the INI library without its leading blanks: the library would take an
    // indented line for the continuation of the previous value and fold "key = value" into it.
    std::string prepared;
    prepared.reserve(text.size() + 1);
    std::size_t lineNo = 1;
    std::size_t lineStart = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] == '\0') {
            return Error("line " + std::to_string(lineNo) + " holds a NUL byte");
        }
        if (i < text.size() && text[i] != '\n') continue;
        std::string_view line = text.substr(lineStart, i - lineStart);
        const std::size_t firstNonBlank = line.find_first_not_of(" \t");
        line.remove_prefix(firstNonBlank == std::string_view::npos ? line.size() : firstNonBlank);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() > kMaxLineBytes) {
            return Error("line " + std::to_string(lineNo) + " is longer than " +
                         std::to_string(kMaxLineBytes) + " bytes");
        }
        prepared.append(line);
        if (i < text.size()) prepared.push_back('\n');
        ++lineNo;
        lineStart = i + 1;
    }

    IniDocument document;
    const int failedLine = ini_parse_string(prepared.c_str(), onValue, &document);
    if (failedLine != 0) {
        return Error("INI syntax error on line " + std::to_string(failedLine));
    }
    return document;
}

const IniDocument::Section* IniDocument::section(std::string_view name) const {
    const auto it = m_sections.find(name);
    return it == m_sections.end() ? nullptr : &it->second;
}

const std::string* IniDocument::value(std::string_view sectionName, std::string_view key) const {
    const Section* found = section(sectionName);
    if (found == nullptr) return nullptr;
    const auto it = found->find(key);
    return it == found->end() ? nullptr : &it->second;
}

void IniDocument::set(std::string_view sectionName, std::string_view key, std::string value) {
    auto sectionIt = m_sections.find(sectionName);
    if (sectionIt == m_sections.end()) {
        sectionIt = m_sections.emplace(std::string(sectionName), Section{}).first;
    }
    auto keyIt = sectionIt->second.find(key);
    if (keyIt == sectionIt->second.end()) {
        sectionIt->second.emplace(std::string(key), std::move(value));
    } else {
        keyIt->second = std::move(value);
    }
}

}  // namespace calmora::df
