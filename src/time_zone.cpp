/*
 * Judges a TZ value by its spelling alone, without looking up a zone, and renders such a value for
 * display. Both checks walk an index through the text and test it against the size before each
 * read, as a string_view need not end in a null. The POSIX check accepts a matching beginning,
 * while the Windows check must account for the whole text. No state is kept between calls.
 */
#include "time_zone.h"

#include <cstddef>

namespace {

bool isLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

/// The length of the digits at `at` in `text`.
std::size_t digitsAt(std::string_view text, std::size_t at) {
    std::size_t end = at;
    while (end < text.size() && isDigit(text[end])) {
        ++end;
    }
    return end - at;
}

}  // namespace

bool startsWithPosixZoneRule(std::string_view tz) {
    std::size_t at = 0;
    if (!tz.empty() && tz[0] == '<') {
        // A quoted name: letters, digits, '+' and '-', three at least.
        at = 1;
        while (at < tz.size() &&
               (isLetter(tz[at]) || isDigit(tz[at]) || tz[at] == '+' || tz[at] == '-')) {
            ++at;
        }
        // The index counts the '<', so 4 means three characters of name: "<+05>" stops at 4 and
        // passes, "<+5>" at 3 and fails.
        if (at < 4 || at >= tz.size() || tz[at] != '>') {
            return false;
        }
        ++at;
    } else {
        while (at < tz.size() && isLetter(tz[at])) {
            ++at;
        }
        if (at < 3) {
            return false;
        }
    }
    if (at < tz.size() && (tz[at] == '+' || tz[at] == '-')) {
        ++at;
    }
    // One digit settles it; whatever follows, such as "EDT" or ":30", is not looked at.
    return digitsAt(tz, at) > 0;
}

bool isWindowsZoneRule(std::string_view tz) {
    auto threeLetters = [&tz](std::size_t at) {
        return tz.size() >= at + 3 && isLetter(tz[at]) && isLetter(tz[at + 1]) &&
               isLetter(tz[at + 2]);
    };
    if (!threeLetters(0)) {
        return false;
    }
    std::size_t at = 3;
    if (at == tz.size()) {
        return true;  // a name alone: UTC under that name
    }
    if (tz[at] == '+' || tz[at] == '-') {
        ++at;
    }
    // Hours, then optionally minutes and seconds, each one or two digits.
    for (int part = 0; part < 3; ++part) {
        const std::size_t digits = digitsAt(tz, at);
        // Zero digits also catches a sign or colon with nothing after it, as in "EST+" or "EST5:".
        if (digits == 0 || digits > 2) {
            return false;
        }
        at += digits;
        if (at == tz.size() || tz[at] != ':' || part == 2) {
            break;
        }
        ++at;
    }
    // For "EST5EDT" the index is 4 here, and 4 + 3 is the size of 7.
    return at == tz.size() || (threeLetters(at) && at + 3 == tz.size());
}

std::string printableZone(std::string_view tz) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string shown;
    for (const char c : tz) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\') {
            shown += c;
        } else {
            shown += "\\x";
            // The unsigned byte keeps both indexes within 0 to 15: 0xE9 gives "\xE9".
            shown += kHex[byte >> 4];
            shown += kHex[byte & 0x0F];
        }
    }
    return shown;
}
