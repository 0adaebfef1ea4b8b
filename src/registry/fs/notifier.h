// Change notification for one directory, over inotify. Internal to the registry.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace qdbus::fs {

// Kinds of change, a bit set; inotify gives each event exactly one of them.
enum ChangeKind : uint32_t {
  kCreated = 1,     // IN_CREATE, IN_MOVED_TO
  kWritten = 2,     // IN_MODIFY
  kRemoved = 4,     // IN_DELETE, IN_DELETE_SELF
  kMovedAway = 8,   // IN_MOVED_FROM, IN_MOVE_SELF
  kAttributes = 16  // IN_ATTRIB
};

// One report of Notifier::Next.
struct NotifierReport {
  enum class Type { kEnded, kError, kChange };
  Type type = Type::kEnded;
  base::Error err;   // kError: what went wrong
  uint32_t kind = 0;  // kChange: ChangeKind bits
  std::string path;   // kChange: the watched path, "/" and the entry's name; or the watched path alone
  bool self = false;  // kChange: the change is about the watched directory itself
};

// Watches one directory (not recursively) and reports its changes and errors in order.
//
// Reports as errors an overflow of the kernel's event queue, failed or short reads of the event
// stream, and the end of the watch (the kernel marks it ignored: the directory was deleted, or
// its file system unmounted), after every change that came before. Drops a change other than a
// removal or a move away when its path no longer exists: such a change arrived after the entry
// was already gone, and its removal is reported on its own.
//
// Not thread-safe: one thread uses a notifier, from New to Close.
class Notifier {
 public:
  static base::Result<std::unique_ptr<Notifier>> New();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Watches the directory dir for the eight events that map onto ChangeKind. Call once.
  base::Error AddWatch(const std::string& dir);

  // Waits for the next report: a change, an error, or kEnded once ctx has ended. Waiting costs
  // nothing: the end of ctx wakes it through an eventfd.
  NotifierReport Next(const base::Context& ctx);

  // Releases the inotify instance; changes still queued are lost. Later calls do nothing.
  void Close();

 private:
  struct WakeFd;
  // One kernel event as read, or a failure of the event stream in its place.
  struct RawEvent {
    uint32_t mask = 0;
    bool has_name = false;
    std::string name;
    base::Error err;
  };

  Notifier(int inotify_fd, std::shared_ptr<WakeFd> wake);
  // Reads what the kernel has queued into pending_.
  void ReadEvents();

  int fd_;                                 // the inotify instance; -1 once closed
  const std::shared_ptr<WakeFd> wake_;     // shared with context callbacks that may outlive a wait
  std::string dir_;                        // the watched path
  std::deque<RawEvent> pending_;           // read but not yet reported
};

}  // namespace qdbus::fs
