// Reading UTF-8 text byte by byte, under both the table writer (format.h) and the JSON writer
// (json.h), which make text from devices and files safe to show.
#pragma once

#include <cstddef>
#include <string>

namespace tarn::cli {

// The number of bytes of the valid UTF-8 sequence at text[at], or 0 when there is none.
std::size_t utf8SequenceLength(const std::string &text, std::size_t at);

// Whether the sequence of `length` bytes at text[at] is a C1 control (U+0080 to U+009F).
bool isC1Control(const std::string &text, std::size_t at, std::size_t length);

} // namespace tarn::cli
