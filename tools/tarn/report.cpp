#include "report.h"

#include "json.h"
#include "result_codes.h"

namespace tarn::cli {

// `json` has to be a complete JSON value already: it is stored as given, without quoting or a
// check.
Report &Report::addRaw(const std::string &key, const std::string &json) {
    for (auto &field : fields_) {
        if (field.first == key) {
            field.second = json;
            return *this;
        }
    }
    fields_.emplace_back(key, json);
    return *this;
}

Report &Report::add(const std::string &key, const std::string &text) {
    return addRaw(key, jsonString(text));
}

Report &Report::add(const std::string &key, std::int64_t number) {
    return addRaw(key, std::to_string(number));
}

Report &Report::result(std::uint32_t value) {
    const ResultCode *code = findResultCode(value);
    return addRaw("result",
                  JsonObject()
                      .add("code", static_cast<std::int64_t>(value))
                      .add("hex", hex32(value))
                      .add("name", code != nullptr ? code->name : "device result")
                      .add("meaning", code != nullptr ? code->meaning
                                                      : "the device's own result for the request")
                      .text());
}

std::string Report::document(const std::string &command, int exitStatus) const {
    JsonObject object;
    // The fixed fields go in first, then the recorded ones in the order their keys were first set.
    object.add("version", std::int64_t{JSON_VERSION})
        .add("command", command)
        .add("exit", std::int64_t{exitStatus})
        .add("ok", exitStatus == 0);
    for (const auto &[key, json] : fields_) {
        object.addRaw(key, json);
    }
    return object.text() + "\n";
}

std::string Report::raw(const std::string &key) const {
    for (const auto &[name, json] : fields_) {
        if (name == key) {
            return json;
        }
    }
    return "null";
}

Report &report() {
    static Report current;
    return current;
}

} // namespace tarn::cli
