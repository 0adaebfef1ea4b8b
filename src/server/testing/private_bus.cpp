#include "server/testing/private_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/testing/child_process.h"

namespace qdbus::server::testing {

namespace {

constexpr char kEnv[] = "DBUS_SYSTEM_BUS_ADDRESS";
// The daemon prints its address at once; this only bounds a daemon that hangs instead.
constexpr int kStartTimeoutMs = 30000;

base::Error ErrnoError(const std::string& what, int e) {
  return base::NewError(what + ": " + std::system_category().message(e));
}

}  // namespace

std::string DefaultBusConfig() { return QUARNEL_TEST_BUS_CONFIG; }

base::Result<std::unique_ptr<PrivateBus>> PrivateBus::Start(const std::string& config_file) {
  std::unique_ptr<PrivateBus> bus(new PrivateBus());
  const char* tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/quarnel-bus-XXXXXX";
  std::vector<char> dir(templ.begin(), templ.end());
  dir.push_back('\0');
  if (!mkdtemp(dir.data())) return {nullptr, ErrnoError("mkdtemp " + templ, errno)};
  bus->dir_ = dir.data();

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {nullptr, ErrnoError("pipe", errno)};

  std::string config_arg = "--config-file=" + config_file;
  std::string address_arg = "--address=unix:path=" + bus->dir_ + "/bus";
  std::vector<std::string> args = {"dbus-daemon", config_arg,          "--nofork",
                                   "--nopidfile", "--print-address=1", address_arg};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The daemon ends with the thread that starts it, also when this process is killed.
  pid_t pid;
  int rc = base::testing::SpawnChild(&pid, argv.data(), nullptr, fds[1]);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return {nullptr, ErrnoError("spawn dbus-daemon", rc)};
  }
  bus->pid_ = pid;

  // The first line on the pipe is the address; the daemon writes it once it listens.
  std::string out;
  for (;;) {
    size_t nl = out.find('\n');
    if (nl != std::string::npos) {
      out.resize(nl);
      break;
    }
    struct pollfd p = {fds[0], POLLIN, 0};
    int n = poll(&p, 1, kStartTimeoutMs);
    if (n == 0) {
      close(fds[0]);
      return {nullptr, base::NewError("dbus-daemon printed no address")};
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fds[0]);
      return {nullptr, ErrnoError("poll", e)};
    }
    char buf[512];
    ssize_t got = read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      close(fds[0]);
      return {nullptr, base::NewError("dbus-daemon exited before it printed its address")};
    }
    out.append(buf, static_cast<size_t>(got));
  }
  close(fds[0]);
  bus->address_ = out;
  return {std::move(bus), base::Error()};
}

PrivateBus::~PrivateBus() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (env_set_) {
    if (saved_env_) {
      setenv(kEnv, saved_env_->c_str(), 1);
    } else {
      unsetenv(kEnv);
    }
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string PrivateBus::SetSystemBusAddress() {
  if (!env_set_) {
    const char* old = getenv(kEnv);
    if (old) saved_env_ = old;
    env_set_ = true;
  }
  setenv(kEnv, address_.c_str(), 1);
  return address_;
}

}  // namespace qdbus::server::testing
