#include "quarnel/errors.h"

#include <optional>

#include "juq_io/juqerr/error.h"
#include "server/servererror.h"

namespace qdbus::quarnel {

base::Error wrapError(const base::Error& err) {
  std::optional<uint32_t> code = juqerr::CodeOf(err);
  if (!code) return err;
  return servererror::NewQuarnelError(static_cast<int64_t>(*code), err.Text());
}

}  // namespace qdbus::quarnel
