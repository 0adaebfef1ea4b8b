#include "quarnel/errors.h"

#include <gtest/gtest.h>

#include "juq_io/juqerr/error.h"
#include "quarnel/internal/host.h"
#include "server/servererror.h"

namespace qdbus::quarnel {
namespace {

TEST(WrapErrorTest, Table) {
  const base::Error closed = internal::ErrConnectionClosed();
  const base::Error wrapped = base::Wrap(juqerr::New(8), "reading");
  struct Case {
    std::string name;
    base::Error in;
    bool quarnel;  // becomes a QuarnelError
    int64_t code;
  } cases[] = {
      {"code 8", juqerr::New(8), true, 8},
      {"code 4294967295", juqerr::New(4294967295u), true, 4294967295},
      {"code 1", juqerr::New(1), true, 1},
      {"connection closed", closed, false, 0},
      {"a wrapped library error", wrapped, false, 0},
      {"context error", base::ErrCanceled(), false, 0},
      {"no error", base::Error(), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error got = wrapError(c.in);
    if (!c.quarnel) {
      EXPECT_TRUE(got == c.in) << "returned unchanged: " << got.Text();
      continue;
    }
    const auto* q = got.As<servererror::QuarnelError>();
    ASSERT_NE(q, nullptr) << got.Text();
    EXPECT_EQ(q->Code, c.code);
    EXPECT_EQ(q->Message, c.in.Text());
    EXPECT_EQ(q->Message.rfind("juq error " + std::to_string(c.code) + ": ", 0), 0u) << q->Message;
  }
}

}  // namespace
}  // namespace qdbus::quarnel
