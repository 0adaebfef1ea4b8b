/*
 * Defines the channel sentinel errors, each built once and never destroyed, so callers compare
 * them by identity.
 */
#include "base/channel.h"

namespace qdbus::base {

const Error& ErrChannelClosed() {
  static const Error* e = new Error(NewError("channel closed"));
  return *e;
}

const Error& ErrWouldBlock() {
  static const Error* e = new Error(NewError("channel operation would block"));
  return *e;
}

}  // namespace qdbus::base
