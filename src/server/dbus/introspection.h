// The D-Bus introspection model and its document.
#pragma once

#include <string>
#include <vector>

namespace qdbus::server::dbus::introspection {

inline constexpr char kDocType[] =
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\" "
    "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">";

struct Annotation {
  std::string name;
  std::string value;
};

struct Arg {
  std::string name;       // may be empty
  std::string type;       // one complete D-Bus type
  std::string direction;  // "in", "out" or empty
};

struct Method {
  std::string name;
  std::vector<Arg> args;
  std::vector<Annotation> annotations;
};

using Signal = Method;

struct Property {
  std::string name;
  std::string type;
  std::string access;  // "read", "write" or "readwrite"
  std::vector<Annotation> annotations;
};

struct Interface {
  std::string name;
  std::vector<Method> methods;
  std::vector<Signal> signals;
  std::vector<Property> properties;
  std::vector<Annotation> annotations;
};

struct Node {
  std::string name;  // may be empty
  std::vector<Interface> interfaces;
  std::vector<Node> children;
};

// The document: kDocType directly followed by the node element, with no line breaks or
// indentation. Members keep their order in the model.
std::string Render(const Node& node);

// The standard description of org.freedesktop.DBus.Introspectable.
Interface IntrospectableInterface();
// The standard description of org.freedesktop.DBus.Properties.
Interface PropertiesInterface();

}  // namespace qdbus::server::dbus::introspection
