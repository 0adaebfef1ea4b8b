// Programming errors: broken internal invariants and invalid option combinations.
#pragma once

#include <any>
#include <string>
#include <string_view>
#include <typeinfo>

namespace qdbus::base {

// Writes message and a line feed to standard error and ends the process at once with status 2.
// No destructor, exit handler or buffered stream runs.
[[noreturn]] void Fatal(std::string_view message);

// The readable (demangled) name of a type, for "unknown option %T"-style messages.
std::string TypeName(const std::type_info& type);

}  // namespace qdbus::base
