#include "quarnel/internal/juq_logging.h"

#include <mutex>
#include <string>

#include "juq_io/log/log.h"

namespace qdbus::quarnel::internal {

namespace {

std::once_flag bridge_once;

// Written once, under bridge_once and before the handler is installed; only read afterwards.
base::LoggerPtr bridge_logger;

}  // namespace

void InitJUQLogging(const base::LoggerPtr& logger) {
  std::call_once(bridge_once, [&] {
    log::SetLevel(7);
    bridge_logger = logger->WithName("juq");
    log::SetHandler([](int level, std::string message) {
      bridge_logger->Info(message, {{"log_level", level}});
    });
  });
}

}  // namespace qdbus::quarnel::internal
