/*
 * Exports objects on the publisher's connection: a method table, an optional property table and an
 * introspection document for each path. doOne publishes one object under one interface. doMany
 * publishes several objects at one path and merges their nodes into one document. Both end in
 * addIntrospection.
 */
#include <algorithm>

#include "server/internal.h"

namespace qdbus::server {

namespace introspection = dbus::introspection;

// Each input type becomes one unnamed "in" arg and each output type one "out" arg. A signature
// that SplitSignature rejects adds no args instead of failing. ListClusters (in "", out "as")
// yields the single out arg of type "as" seen in the node's document.
introspection::Interface describeMethods(const std::string& name, const dbus::MethodTable& methods) {
  introspection::Interface iface;
  iface.name = name;
  // The table is ordered by member name.
  for (const auto& [member, method] : methods) {
    introspection::Method m;
    m.name = member;
    std::vector<std::string> types;
    if (dbus::SplitSignature(method.in_signature, &types)) {
      for (auto& t : types) m.args.push_back({"", t, "in"});
    }
    if (dbus::SplitSignature(method.out_signature, &types)) {
      for (auto& t : types) m.args.push_back({"", t, "out"});
    }
    iface.methods.push_back(std::move(m));
  }
  return iface;
}

// Stops at the first error, and nothing already exported is withdrawn here.
base::Error Publisher::exposeInterface(const std::shared_ptr<Object>& object, const std::string& path,
                                       const std::string& name) {
  if (base::Error err = conn_->ExportMethods(path, name, object->methods())) return err;
  if (const dbus::PropertyTables* props = object->properties()) {
    if (base::Error err = conn_->ExportProperties(path, *props)) return err;
  }
  return base::Error();
}

base::Error Publisher::doOne(const std::shared_ptr<Object>& object, const std::string& path, const std::string& name) {
  if (base::Error err = exposeInterface(object, path, name)) return err;
  return addIntrospection(object->introspect(), path);
}

// Each entry is exported under its key as the interface name. The interfaces and children of all
// nodes are concatenated in table order. An export error returns before this path gets any
// introspection.
base::Error Publisher::doMany(const std::string& path, const std::map<std::string, std::shared_ptr<Object>>& table) {
  introspection::Node combined;
  for (const auto& [name, object] : table) {
    if (base::Error err = exposeInterface(object, path, name)) return err;
    introspection::Node node = object->introspect();
    for (auto& i : node.interfaces) combined.interfaces.push_back(std::move(i));
    for (auto& c : node.children) combined.children.push_back(std::move(c));
  }
  return addIntrospection(std::move(combined), path);
}

base::Error Publisher::addIntrospection(introspection::Node node, const std::string& path) {
  // Leaves out the standard interface if a node already lists it, so the document never lists it
  // twice.
  bool has = std::any_of(node.interfaces.begin(), node.interfaces.end(),
                         [](const introspection::Interface& i) { return i.name == dbus::kIntrospectableInterface; });
  if (!has) node.interfaces.push_back(introspection::IntrospectableInterface());
  return conn_->ExportIntrospection(path, introspection::Render(node));
}

// Withdraws the two standard interfaces and the named one; the results of Unexport are not
// checked.
void Publisher::undo(const std::string& path, const std::string& name) {
  conn_->Unexport(path, dbus::kIntrospectableInterface);
  conn_->Unexport(path, dbus::kPropertiesInterface);
  conn_->Unexport(path, name);
}

}  // namespace qdbus::server
