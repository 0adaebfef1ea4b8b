// Small helpers for writing compact JSON by hand, where the exact text matters.
#pragma once

#include <string>
#include <string_view>

namespace qdbus::base {

// Appends s as a JSON string literal (quotes included). '"', '\\' and control characters are
// escaped; a byte sequence that is not valid UTF-8 is written as \ufffd, so the output is always
// valid JSON.
void AppendJsonString(std::string* out, std::string_view s);

}  // namespace qdbus::base
