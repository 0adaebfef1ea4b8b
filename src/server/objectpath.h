// Object path segments for names of any bytes.
#pragma once

#include <string>
#include <string_view>

namespace qdbus::objectpath {

// One valid object-path segment for s, whatever its bytes: [0-9A-Za-z] are kept, every other byte
// (the underscore included, so the mapping can be reversed) becomes "_" and two lower-case hex
// digits. "a-b" gives "a_2db". The empty string gives the empty string.
std::string EscapeSegment(std::string_view s);

}  // namespace qdbus::objectpath
