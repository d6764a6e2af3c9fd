/* The pack floor of floor_pack.c with the entry files of each directory
 * opened, read and closed through one io_uring submission: for each file
 * an openat into a fixed slot, linked to one read of the length its name
 * holds and one byte more, hard-linked to the close of the slot (a read
 * shorter than asked breaks a plain link). The directories are listed and
 * entered with the plain calls, as floor_pack does; the files of a
 * directory are read before its subdirectories are entered. A file whose
 * read fills its room (it holds more than its name says) ends the run, as
 * does every failure: only the system calls are the point. The output,
 * the files one after another without the room their reads left, is
 * forced to the device, as floor_pack -s forces it.
 *
 * It is no part of run.py: it measures what batching the reads would save
 * on one core, against floor_pack -s, both held to one core with taskset.
 * Build it with Debian's liburing-dev:
 *
 *   cc -O2 -o floor_pack_uring bench/floor_pack_uring.c -luring
 *
 * Usage: floor_pack_uring DIR OUTPUT
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <liburing.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

/* Fixed slots, one for each file of a submission. */
#define SLOTS 4096

static char* data;
static size_t size, capacity;
static struct io_uring ring;
static char names[SLOTS][256];
static int pending;

static void die(const char* what, const char* name) {
  fprintf(stderr, "floor_pack_uring: %s %s\n", what, name);
  exit(1);
}

static void room(size_t want) {
  if (capacity - size >= want)
    return;
  while (capacity - size < want)
    capacity = capacity ? capacity * 2 : 1 << 20;
  data = realloc(data, capacity);
  if (!data)
    die("memory", "");
}

/* The length an entry file's name holds ("..._%08lld.txt"), or 64 KiB. */
static size_t expected(const char* name) {
  size_t length = strlen(name);
  if (length < 12 || strcmp(name + length - 4, ".txt") != 0)
    return 65536;
  return (size_t)strtoul(name + length - 12, NULL, 10);
}

/* Reads the pending files of the open directory dir_fd. */
static void flush(int dir_fd) {
  if (pending == 0)
    return;
  static size_t at[SLOTS], want[SLOTS], got[SLOTS];
  size_t total = 0;
  for (int i = 0; i < pending; ++i) {
    want[i] = expected(names[i]) + 1;
    total += want[i];
  }
  room(total);
  size_t offset = size;
  for (int i = 0; i < pending; ++i) {
    at[i] = offset;
    offset += want[i];
    struct io_uring_sqe* sqe = io_uring_get_sqe(&ring);
    /* A fixed slot refuses O_CLOEXEC. */
    io_uring_prep_openat_direct(sqe, dir_fd, names[i], O_RDONLY | O_NOFOLLOW, 0,
                                (unsigned)i);
    sqe->flags |= IOSQE_IO_LINK;
    sqe->user_data = SLOTS;
    sqe = io_uring_get_sqe(&ring);
    io_uring_prep_read(sqe, i, data + at[i], (unsigned)want[i], 0);
    sqe->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
    sqe->user_data = (unsigned)i;
    sqe = io_uring_get_sqe(&ring);
    io_uring_prep_close_direct(sqe, (unsigned)i);
    sqe->user_data = SLOTS;
  }
  const unsigned all = (unsigned)pending * 3;
  if (io_uring_submit_and_wait(&ring, all) < 0)
    die("submit", "");
  unsigned seen = 0;
  while (seen < all) {
    struct io_uring_cqe* cqe;
    if (io_uring_wait_cqe(&ring, &cqe) != 0)
      die("wait", "");
    unsigned head, count = 0;
    io_uring_for_each_cqe(&ring, head, cqe) {
      if (cqe->res < 0)
        die("call", strerror(-cqe->res));
      if (cqe->user_data < SLOTS)
        got[cqe->user_data] = (size_t)cqe->res;
      ++count;
    }
    io_uring_cq_advance(&ring, count);
    seen += count;
  }
  for (int i = 0; i < pending; ++i) {
    if (got[i] == want[i])
      die("longer than its name says", names[i]);
    memmove(data + size, data + at[i], got[i]);
    size += got[i];
  }
  pending = 0;
}

static void walk(int parent_fd, const char* name) {
  int fd =
      openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    die("opendir", name);
  char listing[32768];
  char(*subdirs)[256] = NULL;
  int count = 0, held = 0;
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
        if (count == held) {
          held = held ? held * 2 : 8;
          subdirs = realloc(subdirs, (size_t)held * sizeof *subdirs);
          if (!subdirs)
            die("memory", "");
        }
        snprintf(subdirs[count++], sizeof *subdirs, "%s", e->d_name);
      } else if (e->d_type == DT_REG) {
        if (pending == SLOTS)
          flush(fd);
        snprintf(names[pending++], sizeof names[0], "%s", e->d_name);
      }
    }
  }
  flush(fd);
  for (int i = 0; i < count; ++i)
    walk(fd, subdirs[i]);
  free(subdirs);
  close(fd);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: floor_pack_uring DIR OUTPUT\n");
    return 2;
  }
  if (io_uring_queue_init(SLOTS * 4, &ring, 0) != 0)
    die("io_uring", "cannot be set up");
  if (io_uring_register_files_sparse(&ring, SLOTS) != 0)
    die("io_uring", "takes no fixed files");
  walk(AT_FDCWD, argv[1]);
  int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0)
    die("create", argv[2]);
  const char* p = data;
  size_t left = size;
  while (left > 0) {
    ssize_t wrote = write(out, p, left);
    if (wrote <= 0)
      die("write", argv[2]);
    p += wrote;
    left -= (size_t)wrote;
  }
  if (fsync(out) != 0 || close(out) != 0)
    die("sync", argv[2]);
  return 0;
}
