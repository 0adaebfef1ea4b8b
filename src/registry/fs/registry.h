// The cluster registry over a directory: every subdirectory present at creation, and every entry
// created in the directory afterwards, is a cluster.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "registry/recorder.h"

namespace qdbus::fs {

class Notifier;

// Follows one directory and reports its clusters to a Recorder.
//
// Creation (NewRegistry) lists the directory and calls Recorder::Add on the caller's thread, then
// a watcher thread owned by the registry reports later changes: an entry created in or moved into
// the directory (whatever its type) is added, an entry deleted from it is removed, and an entry
// moved out or renamed stays published under its old name. The recorder is called by one thread
// at a time and never after Shutdown has returned.
//
// The first failure of the recorder or of the directory notification ends the watcher thread and
// is posted on Error(). The directory itself deleted (after the removal of its entries and of
// its own name) or moved away is such a failure: the registry would otherwise wait blind for
// changes that can no longer come. Nothing retries and the directory is never listed again.
//
// Thread-safety: Error() and Shutdown() may be called from any thread except from within a
// Recorder call made by this registry (Shutdown would wait for itself).
class Registry {
 public:
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  // Shuts down if that has not happened yet.
  ~Registry();

  // The receiving side of the error queue (room for one). At most one error ever arrives, and
  // the watcher thread has ended when it does. The queue is never closed.
  base::Channel<base::Error> Error() const { return errors_; }

  // Stops the watcher thread and waits for it to end, a recorder call in progress included.
  // Changes not yet reported are dropped. Later calls return at once.
  void Shutdown();

 private:
  friend base::Result<std::unique_ptr<Registry>> NewRegistry(const base::Context& ctx, const std::string& path,
                                                             std::shared_ptr<registry::Recorder> recorder);

  // scope: the watcher thread's context, derived from the caller's, and its cancel function.
  Registry(std::pair<base::Context, base::CancelFunc> scope, std::shared_ptr<registry::Recorder> recorder,
           std::unique_ptr<Notifier> notifier);
  void Watch();

  const std::shared_ptr<registry::Recorder> recorder_;
  std::unique_ptr<Notifier> notifier_;  // used and closed by the watcher thread only
  const base::Channel<base::Error> errors_{1};
  const base::Signal stopped_;  // raised when the watcher thread has ended
  const base::Context ctx_;        // ends with Shutdown or with the caller's context
  const base::CancelFunc cancel_;

  std::mutex join_mu_;
  std::thread thread_;  // guarded by join_mu_ for joining
};

// Lists the directory at path, calls recorder->Add for every entry that is itself a directory (a
// symbolic link is not, even to a directory) in byte order of the names, then watches the
// directory until Shutdown or the end of ctx.
//
// Fails when the directory cannot be listed, an entry's status cannot be read, an Add fails (the
// clusters added before stay added; removing them is the caller's business), or the watch cannot
// be set up. No change between the listing and the start of the watch is reported.
base::Result<std::unique_ptr<Registry>> NewRegistry(const base::Context& ctx, const std::string& path,
                                                    std::shared_ptr<registry::Recorder> recorder);

}  // namespace qdbus::fs
