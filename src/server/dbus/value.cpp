/*
 * Computes the D-Bus signature of a Value, checks and repairs strings for D-Bus, and splits
 * signatures into complete types. ValidSequenceAt decodes one UTF-8 sequence at a byte index and
 * is shared by two callers: IsValidDBusString needs every sequence to pass, and ToDBusString
 * copies the ones that pass and turns each refused byte into U+FFFD. SplitSignature calls the
 * recursive ReadCompleteType again and again, each call moving a shared index past one complete
 * type.
 */
#include "server/dbus/value.h"

namespace qdbus::server::dbus {

namespace {

struct Signature {
  std::string operator()(const std::string&) const { return "s"; }
  std::string operator()(bool) const { return "b"; }
  std::string operator()(int32_t) const { return "i"; }
  std::string operator()(uint32_t) const { return "u"; }
  std::string operator()(int64_t) const { return "x"; }
  std::string operator()(uint64_t) const { return "t"; }
  std::string operator()(double) const { return "d"; }
  std::string operator()(const std::vector<std::string>&) const { return "as"; }
};

bool AcceptableCodePoint(uint32_t c) {
  if (c == 0 || c > 0x10FFFF) return false;
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  if (c >= 0xFDD0 && c <= 0xFDEF) return false;
  // Matches the last two code points of every plane, such as 0xFFFE, 0x1FFFF and 0x10FFFE.
  if ((c & 0xFFFE) == 0xFFFE) return false;
  return true;
}

// The length of the valid sequence at s[i], or 0 when the bytes there are refused.
size_t ValidSequenceAt(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len;
  uint32_t c;
  uint32_t min;
  if (b0 < 0x80) {
    // NUL is a one-byte sequence but is refused, because it cannot travel in a D-Bus string.
    return b0 == 0 ? 0 : 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Refuses a truncated sequence: for "a\xC3" at i=1, one byte is left but two are needed.
  if (s.size() - i < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  // Refuses overlong forms: "\xC0\xAF" decodes to 0x2F, which is below the minimum of 0x80 for two
  // bytes.
  if (c < min || !AcceptableCodePoint(c)) return 0;
  return len;
}

}  // namespace

std::string SignatureOf(const Value& value) { return std::visit(Signature{}, value); }

bool IsValidDBusString(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = ValidSequenceAt(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ToDBusString(std::string_view s) {
  if (IsValidDBusString(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    size_t n = ValidSequenceAt(s, i);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      // Moves on by one byte only, so each following byte is checked on its own: the surrogate
      // "\xED\xA0\x80" becomes three U+FFFD.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

namespace {

// Reads one complete type at s[*i]; returns false when there is none.
bool ReadCompleteType(std::string_view s, size_t* i, int depth) {
  // The depth limit bounds the recursion on deeply nested arrays and structs.
  if (*i >= s.size() || depth > 64) return false;
  char c = s[(*i)++];
  switch (c) {
    case 'y':
    case 'b':
    case 'n':
    case 'q':
    case 'i':
    case 'u':
    case 'x':
    case 't':
    case 'd':
    case 's':
    case 'o':
    case 'g':
    case 'h':
    case 'v':
      return true;
    case 'a':
      if (*i < s.size() && s[*i] == '{') {
        ++*i;
        // A dict entry: a basic key type, then one complete type.
        if (*i >= s.size() || std::string_view("ybnqiuxtdsogh").find(s[*i]) == std::string_view::npos) return false;
        ++*i;
        if (!ReadCompleteType(s, i, depth + 1)) return false;
        if (*i >= s.size() || s[*i] != '}') return false;
        ++*i;
        return true;
      }
      // A plain array takes exactly one element type, so "aai" recurses twice and forms one type.
      return ReadCompleteType(s, i, depth + 1);
    case '(': {
      bool any = false;
      while (*i < s.size() && s[*i] != ')') {
        if (!ReadCompleteType(s, i, depth + 1)) return false;
        any = true;
      }
      // Refuses the empty struct "()" as well as a struct that has no closing parenthesis.
      if (*i >= s.size() || !any) return false;
      ++*i;
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

bool SplitSignature(std::string_view signature, std::vector<std::string>* out) {
  std::vector<std::string> types;
  for (size_t i = 0; i < signature.size();) {
    size_t start = i;
    // On failure *out is left as it was, because types are gathered in a local vector first.
    if (!ReadCompleteType(signature, &i, 0)) return false;
    types.emplace_back(signature.substr(start, i - start));
  }
  *out = std::move(types);
  return true;
}

}  // namespace qdbus::server::dbus
