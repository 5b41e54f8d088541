// Text from devices and files made safe to show: UTF-8 read byte by byte (under the JSON writer,
// json.h, too), escapes for what would move a terminal's cursor, and the columns text takes.
#pragma once

#include <cstddef>
#include <string>

namespace tarn::cli {

// The number of bytes of the valid UTF-8 sequence at text[at], or 0 when there is none.
std::size_t utf8SequenceLength(const std::string &text, std::size_t at);

// Whether the sequence of `length` bytes at text[at] is a C1 control (U+0080 to U+009F).
bool isC1Control(const std::string &text, std::size_t at, std::size_t length);

// The columns `text` takes on a terminal: one per UTF-8 character.
std::size_t displayWidth(const std::string &text);

// The text with control characters (C0, DEL, C1) and bytes that are no valid UTF-8 written as
// \xNN, so a name from a device or a file cannot move the terminal's cursor; a "\" followed by
// "x" is written \x5c, so every \x in the result is an escape.
std::string printable(const std::string &text);

} // namespace tarn::cli
