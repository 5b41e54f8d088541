#include "text.h"

#include <algorithm>
#include <cstdio>

namespace tarn::cli {

std::size_t utf8SequenceLength(const std::string &text, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned lead = byte(at);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                         : lead >= 0xE0 && lead <= 0xEF ? 3
                         : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                        : 0;
    if (length == 0 || at + length > text.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            return 0;
        }
    }
    unsigned second = byte(at + 1);
    // Overlong forms, surrogates and code points above U+10FFFF.
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
        (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F)) {
        return 0;
    }
    return length;
}

bool isC1Control(const std::string &text, std::size_t at, std::size_t length) {
    return length == 2 && static_cast<unsigned char>(text[at]) == 0xC2 &&
           static_cast<unsigned char>(text[at + 1]) < 0xA0;
}

namespace {

std::string hexEscapes(const std::string &text, std::size_t at, std::size_t length) {
    std::string out;
    for (std::size_t i = at; i < at + length; ++i) {
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\x%02x",
                      static_cast<unsigned>(static_cast<unsigned char>(text[i])));
        out += escape;
    }
    return out;
}

} // namespace

std::string printable(const std::string &text) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t length = utf8SequenceLength(text, at);
        auto byte = static_cast<unsigned char>(text[at]);
        bool control = length == 1 && (byte < 0x20 || byte == 0x7F);
        // A "\" that would read as the start of an escape is escaped itself, so "\x1b" shown
        // is always the byte 0x1B; any other "\" (a Windows path) stays as it is.
        bool escapeLike = byte == '\\' && at + 1 < text.size() && text[at + 1] == 'x';
        if (length == 0 || control || escapeLike || isC1Control(text, at, length)) {
            std::size_t escaped = length == 0 ? 1 : length;
            out += hexEscapes(text, at, escaped);
            at += escaped;
        } else {
            out.append(text, at, length);
            at += length;
        }
    }
    return out;
}

std::size_t displayWidth(const std::string &text) {
    // One column per character: count every byte that does not continue a UTF-8 sequence.
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

} // namespace tarn::cli
