/*
 * Checks, escapes and restores the texts of XML files. The check and the writer share one test,
 * allowedSequence, which measures the character at a position or answers 0, so both agree on what
 * must be escaped. The writer first asks whether the text can stay as it is and builds a new
 * string only if not; the reader reverses it in one pass from left to right. No state is kept
 * between calls.
 */
#include "foundation/settings/xml_text.h"

#include <cstdint>

#include "foundation/common/strings.h"

namespace kavrin {

namespace {

// Length of the valid UTF-8 sequence at text[at] when XML allows its
// character, 0 otherwise.
std::size_t allowedSequence(std::string_view text, std::size_t at) {
    std::uint32_t c = 0;
    // c starts at 0, itself a forbidden character, so a sequence that sets no character is
    // refused.
    auto length = utf8SequenceAt(text, at, c);
    bool allowed = c >= 0x20 ? c != 0xFFFE && c != 0xFFFF : c == '\t' || c == '\n' || c == '\r';
    return allowed ? length : 0;
}

}  // namespace

bool isXmlText(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        // Printable ASCII, nearly every byte of a datfile's texts, is always allowed.
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte >= 0x20 && byte < 0x80) {
            ++at;
            continue;
        }
        auto length = allowedSequence(text, at);
        // Zero must end the loop here, as adding it to the position would never advance.
        if (length == 0) return false;
        at += length;
    }
    return true;
}

bool isPlainXmlText(std::string_view text) {
    if (!isXmlText(text)) return false;
    // A backslash at the very end, or before another character as in "a\b", needs no escape.
    for (auto at = text.find('\\'); at != std::string_view::npos; at = text.find('\\', at + 1))
        if (at + 1 < text.size() && (text[at + 1] == '\\' || text[at + 1] == 'x')) return false;
    return true;
}

std::string toXmlText(std::string_view text) {
    if (isPlainXmlText(text)) return std::string(text);
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() + 16);
    // Byte 0xE9 gives "\xE9"; the unsigned parameter keeps the index into hex from going negative.
    auto escape = [&](unsigned char c) {
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 0x0F];
    };
    for (std::size_t at = 0; at < text.size();) {
        auto length = allowedSequence(text, at);
        if (length == 0) {
            // A whole forbidden character (U+FFFE) or a single stray byte.
            auto lead = static_cast<unsigned char>(text[at]);
            std::size_t bad = 1;
            if (lead == 0xEF && at + 2 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0xBF &&
                (static_cast<unsigned char>(text[at + 2]) & 0xFE) == 0xBE)
                bad = 3;
            for (std::size_t i = 0; i < bad; ++i) escape(static_cast<unsigned char>(text[at + i]));
            at += bad;
            continue;
        }
        // What follows a backslash written as it stands never begins with
        // "\" or "x", so that it can't be read as an escape.
        if (text[at] == '\\' && at + 1 < text.size() &&
            (text[at + 1] == '\\' || text[at + 1] == 'x' || allowedSequence(text, at + 1) == 0))
            out += '\\';
        // Two backslashes alone come out as three: the first is doubled, the last has nothing
        // after it.
        out.append(text, at, length);
        at += length;
    }
    return out;
}

std::string fromXmlText(std::string_view text) {
    if (text.find('\\') == std::string_view::npos) return std::string(text);
    auto hexValue = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        // Pairs are taken before "\x" is looked for, so "\\x41" yields the characters "\x41" and
        // not "A".
        if (text[at] == '\\' && at + 1 < text.size() && text[at + 1] == '\\') {
            decoded += '\\';
            at += 2;
            continue;
        }
        // A cut-off escape such as "\x4" fails the length test and is copied as it stands.
        if (text[at] == '\\' && at + 3 < text.size() && text[at + 1] == 'x') {
            const int high = hexValue(text[at + 2]);
            const int low = hexValue(text[at + 3]);
            if (high >= 0 && low >= 0) {
                decoded += static_cast<char>(high << 4 | low);
                at += 4;
                continue;
            }
        }
        decoded += text[at++];
    }
    return decoded;
}

}  // namespace kavrin
