#include "json.h"

#include <cmath>
#include <cstdio>

#include "text.h"

namespace tarn::cli {

std::string jsonString(const std::string &text) {
    std::string out = "\"";
    std::size_t at = 0;
    while (at < text.size()) {
        char c = text[at];
        std::size_t length = utf8SequenceLength(text, at);
        auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
            at += 1;
        } else if (length == 0 || (length == 1 && (byte < 0x20 || byte == 0x7F)) ||
                   isC1Control(text, at, length)) {
            // An invalid byte is escaped on its own; a C1 control as its code point.
            std::size_t escaped = length == 0 ? 1 : length;
            unsigned value = length == 2 ? static_cast<unsigned char>(text[at + 1]) : byte;
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", value);
            out += escape;
            at += escaped;
        } else {
            out.append(text, at, length);
            at += length;
        }
    }
    return out + "\"";
}

JsonObject &JsonObject::addRaw(const std::string &key, const std::string &json) {
    fields_ += (fields_.empty() ? "" : ", ") + jsonString(key) + ": " + json;
    return *this;
}

JsonObject &JsonObject::add(const std::string &key, const std::string &text) {
    return addRaw(key, jsonString(text));
}

// Without this overload a string literal would pick the bool one, because pointer to bool beats a
// conversion to std::string.
JsonObject &JsonObject::add(const std::string &key, const char *text) {
    return addRaw(key, jsonString(text));
}

JsonObject &JsonObject::add(const std::string &key, std::int64_t number) {
    return addRaw(key, std::to_string(number));
}

JsonObject &JsonObject::add(const std::string &key, bool value) {
    return addRaw(key, value ? "true" : "false");
}

JsonObject &JsonObject::add(const std::string &key, double number) {
    char text[32];
    // JSON has no NaN or infinity, so those are written as 0.000.
    std::snprintf(text, sizeof text, "%.3f", std::isfinite(number) ? number : 0.0);
    return addRaw(key, text);
}

std::string jsonArray(const std::vector<std::string> &values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        out += (i == 0 ? "" : ", ") + values[i];
    }
    return out + "]";
}

} // namespace tarn::cli
