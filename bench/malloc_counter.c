/* Counts heap allocations of a process: preload it (LD_PRELOAD=libmalloc_counter.so) and
 * read the count through qel_bench_allocations(), which the load drivers look up at run
 * time. The allocator underneath is glibc's own; only the count is added. */
#include <stddef.h>
#include <stdint.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* pointer, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);
extern void __libc_free(void* pointer);

static uint64_t allocations;

uint64_t qel_bench_allocations(void) {
  return __atomic_load_n(&allocations, __ATOMIC_RELAXED);
}

static void Count(void) {
  __atomic_fetch_add(&allocations, 1, __ATOMIC_RELAXED);
}

void* malloc(size_t size) {
  Count();
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
  Count();
  return __libc_calloc(count, size);
}

void* realloc(void* pointer, size_t size) {
  if (pointer == NULL) Count();
  return __libc_realloc(pointer, size);
}

void* memalign(size_t alignment, size_t size) {
  Count();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  Count();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** into, size_t alignment, size_t size) {
  Count();
  void* pointer = __libc_memalign(alignment, size);
  if (pointer == NULL) return 12; /* ENOMEM */
  *into = pointer;
  return 0;
}

void free(void* pointer) {
  __libc_free(pointer);
}
