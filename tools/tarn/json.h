// The JSON that tarn prints: string literals safe whatever bytes they carry, objects built field
// by field, arrays of formatted values. Pure functions, so the tests pin the exact output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarn::cli {

// A JSON string literal. UTF-8 passes through as it is; control characters and bytes that are
// no valid UTF-8 are escaped (an invalid byte B as \u00BB), so the document stays valid whatever
// the device or a file name held.
std::string jsonString(const std::string &text);

// A JSON object built field by field, in order: {"a": 1, "b": "x"}.
class JsonObject {
public:
    JsonObject &add(const std::string &key, const std::string &text);
    JsonObject &add(const std::string &key, const char *text);
    JsonObject &add(const std::string &key, std::int64_t number);
    JsonObject &add(const std::string &key, bool value);
    JsonObject &add(const std::string &key, double number);
    // `json` is already a JSON value (an object, an array).
    JsonObject &addRaw(const std::string &key, const std::string &json);
    std::string text() const { return "{" + fields_ + "}"; }

private:
    std::string fields_;
};

// A JSON array of already formatted values.
std::string jsonArray(const std::vector<std::string> &values);

// The version of every JSON document tarn prints; raised when a field changes meaning.
inline constexpr int JSON_VERSION = 1;

} // namespace tarn::cli
