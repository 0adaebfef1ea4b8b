// The quarnel-dbus process: reads this host's identifier, publishes every configured cluster on
// the system bus under io.corvane.Quarnel1, and runs until SIGINT or SIGTERM (status 0), or until
// the cluster directory can no longer be followed or the bus connection is lost (status 1, so
// that the service manager starts it again). Every exit path undoes the start-up steps that
// succeeded, in reverse order.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <any>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/logger.h"
#include "quarnel/factory.h"
#include "quarnel/internal/host.h"
#include "registry/fs/registry.h"
#include "server/dbus/connection.h"
#include "server/server.h"

namespace qdbus {
namespace {

constexpr const char* kClustersDir = "/etc/quarnel/clusters";
constexpr const char* kBusName = "io.corvane.Quarnel1";

// Clean-up steps, run in reverse order of pushing when the entry point returns.
class ExitSteps {
 public:
  ExitSteps() = default;
  ExitSteps(const ExitSteps&) = delete;
  ExitSteps& operator=(const ExitSteps&) = delete;
  ~ExitSteps() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }
  void Push(std::function<void()> step) { steps_.push_back(std::move(step)); }

 private:
  std::vector<std::function<void()>> steps_;
};

// Catches SIGINT and SIGTERM into a queue with room for one signal. The handler only writes the
// signal number to a pipe, once (later signals are dropped); a forwarding thread turns it into a
// channel value that the main thread can wait on together with other events.
class SignalQueue {
 public:
  SignalQueue() = default;
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  base::Error Start() {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) return base::NewError(std::string("pipe: ") + std::strerror(errno));
    write_fd_.store(pipe_[1]);
    struct sigaction sa {};
    sa.sa_handler = &SignalQueue::Handle;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM}) {
      if (::sigaction(sig, &sa, nullptr) != 0) return base::NewError(std::string("sigaction: ") + std::strerror(errno));
    }
    // The main thread goes on with blocking bus calls, which a handler running on it would cut
    // short with EINTR; it leaves the signals to the other threads, the forwarder among them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    forwarder_ = std::thread([this, set] {
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      Forward();
    });
    return base::Error();
  }

  const base::Channel<int>& Signals() const { return signals_; }

  // Ends the forwarding thread. Signals keep being caught (and dropped) until the process ends;
  // the pipe stays open for that reason, so the handler never writes to a reused descriptor.
  ~SignalQueue() {
    if (!forwarder_.joinable()) return;
    const char stop = 0;
    caught_.store(true);  // the handler writes nothing more
    while (::write(pipe_[1], &stop, 1) < 0 && errno == EINTR) {
    }
    forwarder_.join();
  }

 private:
  static void Handle(int sig) {
    int saved = errno;
    if (!caught_.exchange(true)) {
      const char c = static_cast<char>(sig);
      ssize_t ignored = ::write(write_fd_.load(), &c, 1);
      (void)ignored;
    }
    errno = saved;
  }

  void Forward() {
    char c;
    for (;;) {
      ssize_t n = ::read(pipe_[0], &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == 0) return;
      signals_.TrySend(static_cast<int>(c));
      return;  // the queue holds one signal; nothing more is read
    }
  }

  static inline std::atomic<bool> caught_{false};
  static inline std::atomic<int> write_fd_{-1};
  int pipe_[2] = {-1, -1};
  std::thread forwarder_;
  base::Channel<int> signals_{1};
};

int Run(const std::string& host_id) {
  int status = 1;
  // The exit's deadline: kExitBound from the moment it is first asked for (the signal, or the
  // failure that ends the run), the same for every exit step that waits. It outlives the exit
  // steps, which use it.
  std::optional<base::ScopedContext> exit_deadline;
  auto exit_ctx = [&exit_deadline]() -> const base::Context& {
    if (!exit_deadline) exit_deadline.emplace(base::Context::Background(), base::Context::Clock::now() + quarnel::kExitBound);
    return exit_deadline->ctx();
  };

  auto logger_result = base::NewProcessLogger();
  if (!logger_result.ok()) {
    std::cerr << "failed to setup logger:  " << logger_result.err.Text() << std::endl;
    return status;
  }
  base::LoggerPtr logger = logger_result.value;
  ExitSteps exit_steps;

  auto conn = server::dbus::Connection::OpenSystemBus();
  if (!conn.ok()) {
    logger->Error(conn.err, "failed to establish a D-Bus connection");
    return status;
  }
  exit_steps.Push([c = conn.value] { c->Close(); });

  std::shared_ptr<quarnel::factory> factory = quarnel::NewFactory(logger);

  auto srv = server::NewServer(conn.value, factory, {std::any(server::HostIdOption{host_id}), std::any(logger)});
  if (!srv.ok()) {
    logger->Error(srv.err, "failed to create a D-Bus service instance");
    return status;
  }
  // The clusters are shut down side by side first, so that those whose servers cannot be reached
  // hold the exit up once, not once each; the server's stop then finds them down. A connection
  // kept for a store or a delete still on its way to the server is given up at the exit's
  // deadline.
  exit_steps.Push([s = srv.value, factory, &exit_ctx] {
    factory->ShutdownClusters(exit_ctx());
    s->Stop();
  });

  auto registry = fs::NewRegistry(base::Context::Background(), kClustersDir, srv.value);
  if (!registry.ok()) {
    logger->Error(registry.err, "failed to start a filesystem registry instance");
    return status;
  }
  std::shared_ptr<fs::Registry> reg = std::move(registry.value);
  // A removal under way when the exit begins ends by the exit's deadline too.
  exit_steps.Push([reg, factory, &exit_ctx] {
    factory->Exiting(exit_ctx());
    reg->Shutdown();
  });

  // From here on SIGINT and SIGTERM are caught; the forwarder ends with this scope, after the
  // exit steps pushed below and before those pushed above.
  SignalQueue signals;
  if (base::Error err = signals.Start()) {
    logger->Error(err, "failed to catch signals");
    return status;
  }

  server::BusName name = server::NewBusName(kBusName, conn.value);
  if (base::Error err = name.Acquire()) {
    logger->Error(err, "failed to acquire D-Bus name");
    return status;
  }
  ExitSteps release_name;
  release_name.Push([&name] { (void)name.Release(); });

  int sig = 0;
  base::Error registry_err, bus_err;
  base::Channel<base::Error> errors = reg->Error();
  base::Channel<base::Error> lost = conn.value->Lost();
  base::SelectResult got = base::Select(base::Context::Background(), base::RecvCase<int>{signals.Signals(), &sig},
                                        base::RecvCase<base::Error>{errors, &registry_err},
                                        base::RecvCase<base::Error>{lost, &bus_err});
  // The exit's deadline counts from here, the moment the wait ended (for a signal, its arrival).
  (void)exit_ctx();
  if (got.index == 0) {
    status = 0;
  } else if (got.index == 1) {
    logger->Error(got.err ? got.err : registry_err, "filesystem registry exited with error");
  } else {
    // Nothing reaches the service any more: staying up would look healthy and serve no one.
    logger->Error(got.err ? got.err : bus_err, "lost the D-Bus connection");
  }
  return status;
}

}  // namespace
}  // namespace qdbus

int main() {
  // A reader of standard error that goes away must not end the service: the write fails with
  // EPIPE instead, and the logger drops the line.
  ::signal(SIGPIPE, SIG_IGN);
  // Then this host's identifier. Without it nothing may start.
  if (qdbus::base::Error err = qdbus::quarnel::internal::LoadHostId()) {
    std::cerr << "failed to load quarnel host id: " << err.Text() << std::endl;
    return 2;
  }
  return qdbus::Run(qdbus::quarnel::internal::HostId());
}
