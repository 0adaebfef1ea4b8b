/*
 * Turns a Node tree into D-Bus introspection XML text, and builds the descriptions of the standard
 * Introspectable and Properties interfaces. Render starts from kDocType and hands off to
 * AppendNode, which writes each interface's methods, signals, properties and annotations, then
 * recurses into child nodes. All attribute values pass through AppendEscaped, so names and types
 * may hold XML special characters.
 */
#include "server/dbus/introspection.h"

namespace qdbus::server::dbus::introspection {

namespace {

// Only the five XML special characters are replaced; every other byte, including non-ASCII, is
// copied as is. For example, "a<b" becomes "a&lt;b".
void AppendEscaped(std::string* out, const std::string& s) {
  for (char c : s) {
    switch (c) {
      case '&':
        out->append("&amp;");
        break;
      case '<':
        out->append("&lt;");
        break;
      case '>':
        out->append("&gt;");
        break;
      case '"':
        out->append("&quot;");
        break;
      case '\'':
        out->append("&apos;");
        break;
      default:
        out->push_back(c);
    }
  }
}

// Writes ` name="value"` with a leading space, so it can follow an element name or an earlier
// attribute directly.
void AppendAttr(std::string* out, const char* name, const std::string& value) {
  out->push_back(' ');
  out->append(name);
  out->append("=\"");
  AppendEscaped(out, value);
  out->push_back('"');
}

void AppendAnnotations(std::string* out, const std::vector<Annotation>& annotations) {
  for (const auto& a : annotations) {
    out->append("<annotation");
    AppendAttr(out, "name", a.name);
    AppendAttr(out, "value", a.value);
    // Elements are always closed with an explicit end tag, never self-closed.
    out->append("></annotation>");
  }
}

// Serves both methods and signals, which share the Method type. An argument's name and direction
// are left out when empty, while its type is always written.
void AppendMember(std::string* out, const char* element, const Method& m) {
  out->push_back('<');
  out->append(element);
  AppendAttr(out, "name", m.name);
  out->push_back('>');
  for (const auto& a : m.args) {
    out->append("<arg");
    if (!a.name.empty()) AppendAttr(out, "name", a.name);
    AppendAttr(out, "type", a.type);
    if (!a.direction.empty()) AppendAttr(out, "direction", a.direction);
    out->append("></arg>");
  }
  AppendAnnotations(out, m.annotations);
  out->append("</");
  out->append(element);
  out->push_back('>');
}

// Inside an interface the order is methods, signals, properties, then the interface's own
// annotations. Children come after all interfaces. A node with an empty name gets no name
// attribute.
void AppendNode(std::string* out, const Node& node) {
  out->append("<node");
  if (!node.name.empty()) AppendAttr(out, "name", node.name);
  out->push_back('>');
  for (const auto& i : node.interfaces) {
    out->append("<interface");
    AppendAttr(out, "name", i.name);
    out->push_back('>');
    for (const auto& m : i.methods) AppendMember(out, "method", m);
    for (const auto& s : i.signals) AppendMember(out, "signal", s);
    for (const auto& p : i.properties) {
      out->append("<property");
      AppendAttr(out, "name", p.name);
      AppendAttr(out, "type", p.type);
      AppendAttr(out, "access", p.access);
      out->push_back('>');
      AppendAnnotations(out, p.annotations);
      out->append("</property>");
    }
    AppendAnnotations(out, i.annotations);
    out->append("</interface>");
  }
  for (const auto& c : node.children) AppendNode(out, c);
  out->append("</node>");
}

}  // namespace

std::string Render(const Node& node) {
  std::string out = kDocType;
  AppendNode(&out, node);
  return out;
}

Interface IntrospectableInterface() {
  return Interface{"org.freedesktop.DBus.Introspectable", {{"Introspect", {{"out", "s", "out"}}, {}}}, {}, {}, {}};
}

// The signal's arguments are marked "out", the direction signal arguments carry.
Interface PropertiesInterface() {
  return Interface{
      "org.freedesktop.DBus.Properties",
      {
          {"Get", {{"interface", "s", "in"}, {"property", "s", "in"}, {"value", "v", "out"}}, {}},
          {"GetAll", {{"interface", "s", "in"}, {"props", "a{sv}", "out"}}, {}},
          {"Set", {{"interface", "s", "in"}, {"property", "s", "in"}, {"value", "v", "in"}}, {}},
      },
      {
          {"PropertiesChanged",
           {{"interface", "s", "out"}, {"changed_properties", "a{sv}", "out"}, {"invalidates_properties", "as", "out"}},
           {}},
      },
      {},
      {}};
}

}  // namespace qdbus::server::dbus::introspection
