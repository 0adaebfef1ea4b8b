// How the cluster back-end reports failures to the front-end.
#pragma once

#include "base/error.h"

namespace qdbus::quarnel {

// A library error (the juqerr::Error value itself) becomes the service error
// servererror::QuarnelError with the library code (0 to 4294967295) as Code and the library
// error's whole text as Message; any other error, and no error, is returned unchanged. Every
// error of a library or connection call that a back-end operation returns passes through here.
base::Error wrapError(const base::Error& err);

}  // namespace qdbus::quarnel
