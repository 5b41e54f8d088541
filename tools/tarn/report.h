// The JSON document a command prints with --json: one object on its own line, with the
// version, the command, its exit status and what the command recorded on the way (the result
// of the last request, the device, bytes sent, doctor's findings). The README documents it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tarn::cli {

class Report {
public:
    // A field set again replaces its earlier value, in its earlier place.
    Report &add(const std::string &key, const std::string &text);
    Report &add(const std::string &key, std::int64_t number);
    Report &addRaw(const std::string &key, const std::string &json);
    // {"code": 2147549185, "hex": "0x80010001", "name": "NUBO_DEV_ERR_NOT_CONNECTED",
    //  "meaning": "..."}; a device's own result has the name "device result".
    Report &result(std::uint32_t value);

    std::string document(const std::string &command, int exitStatus) const;
    // The JSON of a field as added; "null" when it was not.
    std::string raw(const std::string &key) const;

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

Report &report();

} // namespace tarn::cli
