// Values carried in D-Bus messages by the connection layer (arguments, replies, error bodies,
// property values).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qdbus::server::dbus {

// One D-Bus value: s, b, i, u, x, t, d or as.
using Value = std::variant<std::string, bool, int32_t, uint32_t, int64_t, uint64_t, double, std::vector<std::string>>;

// The value's D-Bus type signature ("s", "as", ...).
std::string SignatureOf(const Value& value);

// Whether s may travel as a D-Bus string: valid UTF-8 without NUL, surrogates or the code points
// that sd-bus refuses (U+FDD0..U+FDEF and U+xxFFFE/U+xxFFFF).
bool IsValidDBusString(std::string_view s);

// s with every byte sequence that IsValidDBusString refuses replaced by U+FFFD. A D-Bus string
// must be valid UTF-8, and sd-bus refuses to send anything else, so every string that leaves the
// service (names of clusters as the file system holds them, the host identifier, error texts)
// goes through here.
std::string ToDBusString(std::string_view s);

// Splits a signature into its complete types: "sas(ii)" gives "s", "as", "(ii)". Returns false
// for a signature that is not well formed.
bool SplitSignature(std::string_view signature, std::vector<std::string>* out);

}  // namespace qdbus::server::dbus
