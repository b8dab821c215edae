/* The least a power-safe command must do to leave its files on disk, with
 * none of the program around it: the floor its cost is compared with.
 *
 *     floor_writes < PLAN
 *
 * PLAN has one line a step: "D path" makes a folder, "R path bytes" replaces
 * a file through a temp file renamed over it, "C path bytes" creates a new
 * file (a content blob). Every folder is made, every file written, the
 * writing-out of all started, all flushed from 16 threads at once, the temp
 * files renamed, then every folder that got a new name flushed once, side by
 * side. Prints the milliseconds the work took. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { kThreads = 16, kMaxSteps = 1 << 20 };

struct step {
  char kind;
  char *path;
  char *temp;
  long bytes;
  int fd;
};

static struct step *steps;
static long count;
static int *folder_fds;
static long folders;
static atomic_long next_item;
static atomic_int failed;

static char *parent_of(const char *path) {
  char *copy = strdup(path);
  char *slash = strrchr(copy, '/');
  if (slash) {
    *slash = '\0';
  } else {
    strcpy(copy, ".");
  }
  return copy;
}

static void *flush_items(void *arg) {
  const int files = arg != NULL;
  for (;;) {
    const long i = atomic_fetch_add(&next_item, 1);
    if (files ? i >= count : i >= folders) return NULL;
    const int fd = files ? steps[i].fd : folder_fds[i];
    if (fd >= 0 && fsync(fd) != 0) atomic_store(&failed, 1);
  }
}

static void run_threads(int files) {
  pthread_t threads[kThreads];
  atomic_store(&next_item, 0);
  for (int t = 0; t < kThreads; ++t) pthread_create(&threads[t], NULL, flush_items, files ? (void *)1 : NULL);
  for (int t = 0; t < kThreads; ++t) pthread_join(threads[t], NULL);
}

int main(void) {
  steps = calloc(kMaxSteps, sizeof *steps);
  char line[8192];
  while (count < kMaxSteps && fgets(line, sizeof line, stdin)) {
    char kind;
    char path[8000];
    long bytes = 0;
    if (sscanf(line, "%c %7999s %ld", &kind, path, &bytes) < 2) continue;
    steps[count].kind = kind;
    steps[count].path = strdup(path);
    steps[count].bytes = bytes;
    steps[count].fd = -1;
    ++count;
  }
  char *fill = malloc(1 << 24);
  memset(fill, 'x', 1 << 24);
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  char **changed = calloc(count + 1, sizeof *changed);
  long changed_count = 0;
  for (long i = 0; i < count; ++i) {
    struct step *s = &steps[i];
    changed[changed_count++] = parent_of(s->path);
    if (s->kind == 'D') {
      if (mkdir(s->path, 0777) != 0) failed = 1;
      continue;
    }
    const char *target = s->path;
    if (s->kind == 'R') {
      s->temp = malloc(strlen(s->path) + 8);
      sprintf(s->temp, "%s.tmp~", s->path);
      target = s->temp;
    }
    s->fd = open(target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (s->fd < 0 || write(s->fd, fill, s->bytes) != s->bytes) failed = 1;
    if (s->fd >= 0) sync_file_range(s->fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  run_threads(1);
  for (long i = 0; i < count; ++i) {
    struct step *s = &steps[i];
    if (s->fd >= 0) close(s->fd);
    if (s->temp && rename(s->temp, s->path) != 0) failed = 1;
  }
  folder_fds = calloc(changed_count + 1, sizeof *folder_fds);
  for (long i = 0; i < changed_count; ++i) {
    int seen = 0;
    for (long j = 0; j < i && !seen; ++j) seen = strcmp(changed[i], changed[j]) == 0;
    if (!seen) folder_fds[folders++] = open(changed[i], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  run_threads(0);
  clock_gettime(CLOCK_MONOTONIC, &end);
  printf("%.3f\n", (end.tv_sec - start.tv_sec) * 1e3 + (end.tv_nsec - start.tv_nsec) / 1e6);
  return failed ? 1 : 0;
}
