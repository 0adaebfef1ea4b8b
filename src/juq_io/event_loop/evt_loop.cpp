/*
 * Wraps one library process in an EvtLoop whose calls map one to one onto the library's process
 * calls.
 */
#include "juq_io/event_loop/evt_loop.h"

#include <juq/juq.h>

#include <memory>
#include <string>

namespace qdbus::event_loop {

// The attribute record is handed to the library through reinterpret_cast, so its size must match
// the library's.
static_assert(sizeof(ThreadAttr) == sizeof(juq_thread_attr), "ThreadAttr has the library's layout");

std::unique_ptr<EvtLoop> New(int* code) {
  std::unique_ptr<EvtLoop> loop(new EvtLoop());
  // On failure the object is destroyed with an empty handle, so its destructor frees nothing.
  if (int r = juq_process_alloc(&loop->ptr); r != 0) {
    if (code != nullptr) *code = r;
    return nullptr;
  }
  return loop;
}

EvtLoop::~EvtLoop() {
  if (ptr != nullptr) Free();
}

void EvtLoop::SetStackSize(uint64_t size) {
  attr.stack_size = size;
  juq_process_set_thread_attr(ptr, reinterpret_cast<const juq_thread_attr*>(&attr));
}

bool EvtLoop::IsRunning() const { return ptr != nullptr && juq_process_is_running(ptr) != 0; }

bool EvtLoop::Start(std::string_view name, int* code) {
  // The library copies what it keeps of the name.
  std::string copy(name);
  int r = juq_process_start(ptr, copy.c_str());
  if (r != 0 && code != nullptr) *code = r;
  return r == 0;
}

void EvtLoop::Stop() { juq_process_terminate(ptr); }

void EvtLoop::Wait() { (void)juq_process_wait(ptr); }

// Releases in two steps, fini and then the memory, unlike Terminate's single call. Both leave ptr
// empty, which IsRunning and the destructor check.
void EvtLoop::Free() {
  juq_process_fini(ptr);
  __juq_free(ptr);
  ptr = nullptr;
}

void EvtLoop::Terminate() {
  juq_process_free(ptr);
  ptr = nullptr;
}

void* EvtLoop::CPtr() const { return ptr; }

}  // namespace qdbus::event_loop
