// Counts the calls of the allocation functions of the process it is loaded into, for the
// benchmarks' allocations per call: preloaded into a daemon (LD_PRELOAD) or linked into a
// benchmark. Every malloc, calloc, realloc, memalign, posix_memalign, aligned_alloc, valloc and
// pvalloc counts one (operator new goes through malloc); free counts nothing.
//
// With QUARNEL_ALLOC_COUNT_FILE set when it is loaded, the count is kept in that file's first
// eight bytes (mapped shared, so that another process can read it); otherwise in this process,
// where quarnel_alloc_count() reads it.
#include <dlfcn.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

extern "C" {

static unsigned long long local_count;
static unsigned long long* count = &local_count;

static void* (*real_malloc)(size_t);
static void* (*real_calloc)(size_t, size_t);
static void* (*real_realloc)(void*, size_t);
static void (*real_free)(void*);
static void* (*real_memalign)(size_t, size_t);
static int (*real_posix_memalign)(void**, size_t, size_t);
static void* (*real_aligned_alloc)(size_t, size_t);
static void* (*real_valloc)(size_t);
static void* (*real_pvalloc)(size_t);

// dlsym allocates (calloc) before the real functions are known: from here, never freed.
alignas(16) static char boot[8192];
static size_t boot_used;
static int resolving;

static int FromBoot(const void* p) { return static_cast<const char*>(p) >= boot && static_cast<const char*>(p) < boot + sizeof boot; }

static void* BootAlloc(size_t n) {
  size_t at = (boot_used + 15) & ~static_cast<size_t>(15);
  if (at + n > sizeof boot) return nullptr;
  boot_used = at + n;
  return boot + at;
}

static void Resolve() {
  if (real_malloc != nullptr || resolving) return;
  resolving = 1;
  real_calloc = reinterpret_cast<decltype(real_calloc)>(dlsym(RTLD_NEXT, "calloc"));
  real_realloc = reinterpret_cast<decltype(real_realloc)>(dlsym(RTLD_NEXT, "realloc"));
  real_free = reinterpret_cast<decltype(real_free)>(dlsym(RTLD_NEXT, "free"));
  real_memalign = reinterpret_cast<decltype(real_memalign)>(dlsym(RTLD_NEXT, "memalign"));
  real_posix_memalign = reinterpret_cast<decltype(real_posix_memalign)>(dlsym(RTLD_NEXT, "posix_memalign"));
  real_aligned_alloc = reinterpret_cast<decltype(real_aligned_alloc)>(dlsym(RTLD_NEXT, "aligned_alloc"));
  real_valloc = reinterpret_cast<decltype(real_valloc)>(dlsym(RTLD_NEXT, "valloc"));
  real_pvalloc = reinterpret_cast<decltype(real_pvalloc)>(dlsym(RTLD_NEXT, "pvalloc"));
  real_malloc = reinterpret_cast<decltype(real_malloc)>(dlsym(RTLD_NEXT, "malloc"));
  resolving = 0;
}

static inline void Count() { __atomic_fetch_add(count, 1, __ATOMIC_RELAXED); }

__attribute__((constructor)) static void Init() {
  Resolve();
  const char* path = getenv("QUARNEL_ALLOC_COUNT_FILE");
  if (path == nullptr || path[0] == '\0') return;
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p != MAP_FAILED) count = static_cast<unsigned long long*>(p);
}

unsigned long long quarnel_alloc_count() { return __atomic_load_n(count, __ATOMIC_RELAXED); }

void* malloc(size_t n) noexcept {
  Resolve();
  if (real_malloc == nullptr) return BootAlloc(n);
  Count();
  return real_malloc(n);
}

void* calloc(size_t k, size_t n) noexcept {
  Resolve();
  if (real_calloc == nullptr) {
    void* p = BootAlloc(k * n);  // boot is zero-initialised and never reused
    return p;
  }
  Count();
  return real_calloc(k, n);
}

void* realloc(void* p, size_t n) noexcept {
  Resolve();
  if (FromBoot(p)) {
    void* q = malloc(n);
    if (q != nullptr) {
      const char* from = static_cast<const char*>(p);
      char* to = static_cast<char*>(q);
      size_t room = static_cast<size_t>(boot + sizeof boot - from);
      for (size_t i = 0; i < n && i < room; ++i) to[i] = from[i];
    }
    return q;
  }
  Count();
  return real_realloc(p, n);
}

void free(void* p) noexcept {
  if (p == nullptr || FromBoot(p)) return;
  Resolve();
  real_free(p);
}

void* memalign(size_t a, size_t n) noexcept {
  Resolve();
  Count();
  return real_memalign(a, n);
}

int posix_memalign(void** out, size_t a, size_t n) noexcept {
  Resolve();
  Count();
  return real_posix_memalign(out, a, n);
}

void* aligned_alloc(size_t a, size_t n) noexcept {
  Resolve();
  Count();
  return real_aligned_alloc(a, n);
}

void* valloc(size_t n) noexcept {
  Resolve();
  Count();
  return real_valloc(n);
}

void* pvalloc(size_t n) noexcept {
  Resolve();
  Count();
  return real_pvalloc(n);
}

}  // extern "C"
