/* The system-call floor of packing: what any program that gathers an
 * unpacked tree into one file must at least do. It lists each directory
 * once (getdents64, which types every entry), opens each file relative to
 * its directory and reads it with one read into the spare room at the end
 * of one buffer (a read shorter than the room is the end of the file), and
 * writes the buffer with one write. The bytes are the files one after
 * another, not a packed decls file: only the system calls are the point.
 *
 * With -s the output is forced to the device before it is closed, as a
 * packer that replaces its output safely does. With -t N the block
 * directories (the second level) are dealt out to N threads, each with a
 * buffer of its own; the buffers are written in order.
 *
 * Usage: floor_pack [-s] [-t N] DIR OUTPUT
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

struct buffer {
  char* data;
  size_t size, capacity;
};

struct job {
  int parent_fd;
  char name[256];
};

static struct job* jobs;
static int job_count, job_capacity;
static int threads = 1;
static struct buffer* buffers;

static void die(const char* what, const char* name) {
  fprintf(stderr, "floor_pack: %s %s\n", what, name);
  exit(1);
}

static void room(struct buffer* b, size_t want) {
  if (b->capacity - b->size >= want)
    return;
  while (b->capacity - b->size < want)
    b->capacity = b->capacity ? b->capacity * 2 : 1 << 20;
  b->data = realloc(b->data, b->capacity);
  if (!b->data)
    die("memory", "");
}

static void read_file(int dir_fd, const char* name, struct buffer* b) {
  int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    die("open", name);
  for (;;) {
    room(b, 65536);
    size_t spare = b->capacity - b->size;
    ssize_t got = read(fd, b->data + b->size, spare);
    if (got < 0)
      die("read", name);
    b->size += (size_t)got;
    if ((size_t)got < spare)
      break;
  }
  close(fd);
}

/* Lists the directory name of parent_fd and takes in what it holds; with
 * depth 1 (a trunk directory) its subdirectories become jobs instead. */
static void walk(int parent_fd, const char* name, int depth, struct buffer* b) {
  int fd =
      openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    die("opendir", name);
  char listing[32768];
  for (;;) {
    long n = syscall(SYS_getdents64, fd, listing, sizeof listing);
    if (n < 0)
      die("list", name);
    if (n == 0)
      break;
    for (long at = 0; at < n;) {
      struct dirent64* e = (struct dirent64*)(listing + at);
      at += e->d_reclen;
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
        continue;
      if (e->d_type == DT_DIR) {
        if (depth == 1 && threads > 1) {
          if (job_count == job_capacity) {
            job_capacity = job_capacity ? job_capacity * 2 : 1024;
            jobs = realloc(jobs, sizeof *jobs * (size_t)job_capacity);
          }
          jobs[job_count].parent_fd = fd;
          snprintf(jobs[job_count].name, sizeof jobs[job_count].name, "%s",
                   e->d_name);
          ++job_count;
        } else {
          walk(fd, e->d_name, depth + 1, b);
        }
      } else if (e->d_type == DT_REG) {
        read_file(fd, e->d_name, b);
      }
    }
  }
  /* Trunk directories stay open while their jobs run. */
  if (!(depth == 1 && threads > 1))
    close(fd);
}

static void* worker(void* arg) {
  long self = (long)arg;
  for (int i = (int)self; i < job_count; i += threads)
    walk(jobs[i].parent_fd, jobs[i].name, 2, &buffers[1 + self]);
  return NULL;
}

int main(int argc, char** argv) {
  int sync_out = 0, opt;
  while ((opt = getopt(argc, argv, "st:")) != -1) {
    if (opt == 's')
      sync_out = 1;
    else
      threads = atoi(optarg) > 0 ? atoi(optarg) : 1;
  }
  if (argc - optind != 2) {
    fprintf(stderr, "usage: floor_pack [-s] [-t N] DIR OUTPUT\n");
    return 2;
  }
  buffers = calloc((size_t)threads + 1, sizeof *buffers);
  walk(AT_FDCWD, argv[optind], 0, &buffers[0]);
  if (threads > 1) {
    pthread_t* ids = malloc(sizeof *ids * (size_t)threads);
    for (long i = 0; i < threads; ++i)
      pthread_create(&ids[i], NULL, worker, (void*)i);
    for (int i = 0; i < threads; ++i)
      pthread_join(ids[i], NULL);
  }
  int out =
      open(argv[optind + 1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0)
    die("create", argv[optind + 1]);
  for (int i = 0; i <= threads; ++i) {
    const char* p = buffers[i].data;
    size_t left = buffers[i].size;
    while (left > 0) {
      ssize_t put = write(out, p, left);
      if (put <= 0)
        die("write", argv[optind + 1]);
      p += put;
      left -= (size_t)put;
    }
  }
  if (sync_out && fsync(out) != 0)
    die("fsync", argv[optind + 1]);
  if (close(out) != 0)
    die("close", argv[optind + 1]);
  return 0;
}
