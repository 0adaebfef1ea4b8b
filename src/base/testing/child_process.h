// Child processes of tests, benchmarks and their helpers (the daemon, a private bus, simulators)
// that end when the process that started them dies, also by SIGKILL (a test killed by a time-out
// or by hand), so that a killed run leaves nothing running.
//
// The kernel's parent-death signal follows the thread that forked, not the whole process: a child
// started here is killed when that thread ends, even if its process lives on. Start children on a
// thread that lives as long as they should (a test's main thread, not a std::async task). The
// kernel clears the signal whenever the child's credentials change: on exec of a set-user-ID,
// set-group-ID or file-capability program, and when the child changes its user or group itself
// (setuid, setresgid, ...; a child run through `setpriv --reuid=...` must ask for it again with
// setpriv's --pdeathsig). It is not inherited by the child's own children.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qdbus::base::testing {

// Call in a child right after fork(), `parent` being the pid the forking process had before it:
// the child gets SIGKILL when the thread that forked it ends, and at once if the parent died
// before the request took effect (the child then already belongs to another process).
// Async-signal-safe.
inline void EndWithParent(pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) raise(SIGKILL);
}

// Starts argv[0] (searched in PATH when it has no slash) with argv and envp (this process's
// environment when null), its standard output and error on the given descriptors (-1: this
// process's), with default handling of SIGINT and SIGTERM and no signal blocked, whatever the
// caller set up; the child ends with the calling thread (EndWithParent). Returns 0 and sets *pid,
// or the errno of the failed fork or exec, as posix_spawnp does.
inline int SpawnChild(pid_t* pid, char* const argv[], char* const envp[] = nullptr, int stdout_fd = -1,
                      int stderr_fd = -1) {
  // Carries the exec's errno back; closed by a successful exec.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return errno;
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) {
    const int e = errno;
    close(report[0]);
    close(report[1]);
    return e;
  }
  if (child == 0) {
    EndWithParent(parent);
    if (stdout_fd >= 0) dup2(stdout_fd, STDOUT_FILENO);
    if (stderr_fd >= 0) dup2(stderr_fd, STDERR_FILENO);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvpe(argv[0], argv, envp != nullptr ? envp : environ);
    const int e = errno;
    (void)!write(report[1], &e, sizeof e);
    _exit(127);
  }
  close(report[1]);
  int e = 0;
  ssize_t n;
  do {
    n = read(report[0], &e, sizeof e);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof e)) {
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return e;
  }
  *pid = child;
  return 0;
}

}  // namespace qdbus::base::testing
