// A child process for end-to-end tests: started with a given environment, its standard output
// and error captured through pipes and read line by line with deadlines.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qdbus::e2e {

class Process {
 public:
  // Starts argv[0] (searched in PATH) with argv and the current environment plus `env`
  // ("NAME=value" entries override). Aborts the test binary when the process cannot start. The
  // process is killed when the thread that starts it ends (base/testing/child_process.h).
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Kills the process if it still runs and reaps it.
  ~Process();

  pid_t pid() const { return pid_; }

  // The next line of standard output / error (without its line feed), or nothing when the stream
  // ended or the deadline passed first.
  std::optional<std::string> ReadStdoutLine(std::chrono::milliseconds timeout);
  std::optional<std::string> ReadStderrLine(std::chrono::milliseconds timeout);

  // Closes this side of the process's standard error: its next writes there fail (EPIPE).
  void CloseStderr();

  void Signal(int sig) const;
  // Waits for the process to end; returns its exit status, or 128+signal when a signal ended it,
  // or nothing when the deadline passed.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Reads standard error until it ends (the process has exited or closed it) and returns its
  // remaining lines.
  std::vector<std::string> DrainStderr(std::chrono::milliseconds timeout);

 private:
  struct Stream {
    int fd = -1;
    std::string buf;
    bool eof = false;
  };
  std::optional<std::string> ReadLine(Stream& s, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  std::optional<int> status_;
  Stream out_, err_;
};

}  // namespace qdbus::e2e
