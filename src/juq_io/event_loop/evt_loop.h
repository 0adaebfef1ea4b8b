// One library process of the cluster RPC libraries: its event-loop threads run every job,
// completion and connection event of the engines bound to it.
//
// Life: New (allocated) -> Start (the loop threads run) -> Stop (asks the loop to end) -> Wait
// (the loop threads have ended) -> Free (the library process is released; the handle is empty).
// A loop whose Start failed is freed straight away, without Stop and Wait. Terminate is an
// alternative end that releases the process in one library call.
//
// Ownership: the EvtLoop owns the library process until Free or Terminate. The object must not
// move (the library keeps the address of its thread attributes), so it lives behind the
// unique_ptr that New returns. Destroying a loop whose handle is not empty frees it (the library
// stops and awaits the loop first); call Stop, Wait and Free explicitly on the service's paths.
//
// Thread-safety: used by its one owner in the order of its life, with no lock. IsRunning and
// CPtr may be called from any thread (IsRunning gives a snapshot). None of the operations may
// be called on one of the loop's own threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

struct juq_process;

namespace qdbus::event_loop {

// The library's thread-attribute record (laid out as the library's).
struct ThreadAttr {
  uint64_t stack_size = 0;
};

class EvtLoop {
 public:
  ~EvtLoop();
  EvtLoop(const EvtLoop&) = delete;
  EvtLoop& operator=(const EvtLoop&) = delete;

  // Stack size of the loop threads started later (the library's unit); result not read.
  void SetStackSize(uint64_t size);
  // False once the handle is empty (after Free or Terminate; the library is not asked), else
  // whether the library's loop runs.
  bool IsRunning() const;
  // Starts the loop threads under `name` (the library keeps what it needs of it). True exactly
  // when the library started the loop; otherwise *code, when given, holds the library's result
  // (a negative errno).
  bool Start(std::string_view name, int* code = nullptr);
  // Asks the loop to end; returns at once. Wait awaits the end.
  void Stop();
  // Returns once the loop threads have ended.
  void Wait();
  // Releases the library process and empties the handle.
  void Free();
  // Releases the library process with the library's single release call; empties the handle.
  void Terminate();
  // The library process handle (nullptr once emptied).
  void* CPtr() const;

 private:
  friend std::unique_ptr<EvtLoop> New(int* code);
  EvtLoop() = default;

  juq_process* ptr = nullptr;
  ThreadAttr attr;
};

// A new loop object, or nullptr when the library cannot allocate a process; then *code, when
// given, holds the library's result (a negative errno, such as -EMFILE when the process is out of
// file descriptors).
std::unique_ptr<EvtLoop> New(int* code = nullptr);

}  // namespace qdbus::event_loop
