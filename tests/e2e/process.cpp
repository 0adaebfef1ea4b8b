/*
 * Starts a child through base::testing::SpawnChild with pipes on its standard output and error,
 * reads those pipes line by line with deadlines, and reaps the child through a process descriptor.
 * Each Stream keeps its descriptor, the bytes read but not yet handed out, and whether its end was
 * seen. ReadLine serves from that buffer first and only polls and reads when it holds no full
 * line. Wait records the exit status in status_, and the destructor uses it to decide whether the
 * child must still be killed.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "base/testing/child_process.h"

extern char** environ;

namespace qdbus::e2e {

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int out[2], err[2];
  // O_CLOEXEC keeps these ends out of any program started later by exec.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    std::perror("pipe2");
    std::abort();
  }
  // Merged by name, the text before '=': with PATH=/bin inherited and "PATH=/x" in env, the child
  // sees PATH=/x. Keying by name leaves the result sorted by name.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    vars[kv.substr(0, kv.find('='))] = kv;
  }
  for (const auto& kv : env) vars[kv.substr(0, kv.find('='))] = kv;
  std::vector<std::string> env_strings;
  for (auto& [k, v] : vars) env_strings.push_back(v);
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // Copied because exec takes non-const char*; envp and args point into these strings, so they
  // must outlive the spawn call.
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  // The process ends with the thread that starts it, also when this one is killed.
  if (int e = base::testing::SpawnChild(&pid_, args.data(), envp.data(), out[1], err[1]); e != 0) {
    // SpawnChild returns the error number rather than setting errno; it is stored so perror prints
    // it.
    errno = e;
    std::perror(("start " + argv_copy[0]).c_str());
    std::abort();
  }
  // The parent's write ends are closed so the reads see end of stream once the child's side
  // closes; otherwise this process would hold a writer forever.
  close(out[1]);
  close(err[1]);
  out_.fd = out[0];
  err_.fd = err[0];
}

Process::~Process() {
  // status_ is set only by a Wait that succeeded, so an unreaped child is killed and reaped here,
  // for up to 30 seconds.
  if (!status_) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(30));
  }
  if (out_.fd >= 0) close(out_.fd);
  if (err_.fd >= 0) close(err_.fd);
}

std::optional<std::string> Process::ReadStdoutLine(std::chrono::milliseconds timeout) { return ReadLine(out_, timeout); }
std::optional<std::string> Process::ReadStderrLine(std::chrono::milliseconds timeout) { return ReadLine(err_, timeout); }

std::optional<std::string> Process::ReadLine(Stream& s, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Lines already buffered are served before any read, so one read of 4096 bytes can satisfy
    // several calls.
    size_t nl = s.buf.find('\n');
    if (nl != std::string::npos) {
      std::string line = s.buf.substr(0, nl);
      s.buf.erase(0, nl + 1);
      return line;
    }
    // At end of stream, trailing bytes without a line feed come back as a last line; after that
    // every call gives nothing.
    if (s.eof) {
      if (s.buf.empty()) return std::nullopt;
      std::string line;
      line.swap(s.buf);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Checked before polling, so a zero timeout with no full line buffered returns at once.
    if (left.count() <= 0) return std::nullopt;
    pollfd p{s.fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // A poll timeout or error loops back to the deadline check above rather than returning
    // directly.
    if (r <= 0) continue;
    char buf[4096];
    ssize_t n = read(s.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0, or an error other than EINTR, marks the stream ended.
    if (n <= 0) {
      s.eof = true;
      continue;
    }
    s.buf.append(buf, static_cast<size_t>(n));
  }
}

// Buffered bytes are dropped too, so ReadStderrLine returns nothing from now on.
void Process::CloseStderr() {
  if (err_.fd >= 0) close(err_.fd);
  err_.fd = -1;
  err_.eof = true;
  err_.buf.clear();
}

void Process::Signal(int sig) const { kill(pid_, sig); }

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  // The process descriptor becomes readable when the process ends.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd < 0) {
    std::perror("pidfd_open");
    std::abort();
  }
  pollfd p{pidfd, POLLIN, 0};
  int r;
  do {
    // An interrupted poll restarts with the full timeout again.
    r = poll(&p, 1, static_cast<int>(timeout.count()));
  } while (r < 0 && errno == EINTR);
  close(pidfd);
  // On timeout status_ stays empty, so a later Wait can try again.
  if (r <= 0) return std::nullopt;
  int st = 0;
  // Only reached once the descriptor is readable, so this waitpid does not block.
  if (waitpid(pid_, &st, 0) != pid_) return std::nullopt;
  // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return status_;
}

std::vector<std::string> Process::DrainStderr(std::chrono::milliseconds timeout) {
  // Each line gets the whole timeout; the first empty result, end of stream or deadline, stops the
  // loop.
  std::vector<std::string> lines;
  while (auto line = ReadStderrLine(timeout)) lines.push_back(*line);
  return lines;
}

}  // namespace qdbus::e2e
