/* Counts heap allocations of a process: preload it (LD_PRELOAD=libmalloc_counter.so) and
 * read the count through qel_bench_allocations(), which the load drivers look up at run
 * time. The allocator underneath is glibc's own; only the count is added.
 *
 * A process started by a driver (the broker child) is read from outside: when the
 * environment names a folder in QEL_BENCH_ALLOCATIONS_DIR, the count lives in the file
 * "<folder>/<pid>.allocations" (8 bytes, host order), mapped shared. */
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* pointer, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);
extern void __libc_free(void* pointer);

static uint64_t allocations;
static uint64_t* counter = &allocations;

uint64_t qel_bench_allocations(void) {
  return __atomic_load_n(counter, __ATOMIC_RELAXED);
}

static void Count(void) {
  __atomic_fetch_add(counter, 1, __ATOMIC_RELAXED);
}

/* Nothing here allocates: the file's name is built in a fixed buffer. */
__attribute__((constructor)) static void PublishCount(void) {
  const char* folder = getenv("QEL_BENCH_ALLOCATIONS_DIR");
  if (folder == NULL || folder[0] == 0) return;
  char path[4096];
  if (snprintf(path, sizeof path, "%s/%d.allocations", folder, (int)getpid()) >= (int)sizeof path)
    return;
  const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  void* mapped = MAP_FAILED;
  if (ftruncate(fd, sizeof(uint64_t)) == 0)
    mapped = mmap(NULL, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (mapped == MAP_FAILED) return;
  uint64_t* shared = (uint64_t*)mapped;
  __atomic_store_n(shared, qel_bench_allocations(), __ATOMIC_RELAXED);
  counter = shared;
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
