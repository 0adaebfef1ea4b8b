#include "server/dbus/value.h"

#include <gtest/gtest.h>

namespace qdbus::server::dbus {
namespace {

TEST(DBusString, InvalidSequencesBecomeReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"plain a-b_c", "plain a-b_c"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},   // é: valid two-byte sequences stay
      {"\x0a\x01\x7f", "\x0a\x01\x7f"},             // control characters are valid
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},     // four-byte sequence
      {std::string("a\xFF") + "b", "a" + r + "b"},  // a byte that never starts a sequence
      {"a\xC3", "a" + r},                           // truncated sequence
      {"\xC0\xAF", r + r},                          // overlong form
      {"\xED\xA0\x80", r + r + r},                  // UTF-16 surrogate
      {"\xEF\xB7\x90", r + r + r},                  // U+FDD0, refused by sd-bus
      {"\xEF\xBF\xBE", r + r + r},                  // U+FFFE
      {std::string("a\0b", 3), "a" + r + "b"},      // NUL cannot travel in a D-Bus string
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToDBusString(c.in), c.want) << "input of " << c.in.size() << " bytes: " << c.in;
    EXPECT_TRUE(IsValidDBusString(ToDBusString(c.in)));
  }
}

TEST(Signature, SplitsIntoCompleteTypes) {
  struct Case {
    std::string in;
    bool ok;
    std::vector<std::string> want;
  } cases[] = {
      {"", true, {}},
      {"s", true, {"s"}},
      {"sas", true, {"s", "as"}},
      {"a{sv}i", true, {"a{sv}", "i"}},
      {"(ia(s))v", true, {"(ia(s))", "v"}},
      {"aai", true, {"aai"}},
      {"a", false, {}},
      {"(", false, {}},
      {"()", false, {}},
      {"a{vs}", false, {}},
      {"z", false, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    EXPECT_EQ(SplitSignature(c.in, &got), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.in;
    }
  }
}

}  // namespace
}  // namespace qdbus::server::dbus
