/* The system-call floor of unpacking: what any program that turns a packed
 * decls file into its tree must at least do. It reads the file whole, then
 * makes each directory once (mkdir) and writes each file with one open, one
 * write and one close; paths are taken relative to the target, with no check
 * and no handle held. "_floats.txt" is written as one file of fixed lines:
 * its contents are not the point here.
 *
 * With -t N the blocks are dealt out to N threads, each block whole to one
 * thread; trunk directories are made first.
 *
 * Usage: floor_unpack [-t N] PACKED DIR
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

struct block {
  const char *name, *id;
  int name_len, id_len, trunk, index, entries;
  const char* first; /* the first entry's number line */
};

static const char *text, *text_end;
static struct block* blocks;
static int block_count;
static int threads = 1;

static const char* line_end(const char* p) {
  const char* q = memchr(p, '\n', (size_t)(text_end - p));
  return q ? q : text_end;
}

static void die(const char* what, const char* path) {
  fprintf(stderr, "floor_unpack: %s %s\n", what, path);
  exit(1);
}

static void make_dir(const char* path) {
  if (mkdir(path, 0777) != 0)
    die("mkdir", path);
}

static void write_file(const char* path, const char* bytes, size_t n) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0 || write(fd, bytes, n) != (ssize_t)n || close(fd) != 0)
    die("write", path);
}

static void unpack_block(const struct block* b) {
  char path[8192];
  int at = snprintf(path, sizeof path, "%02d/[%03d]", b->trunk, b->index);
  for (int i = 0; i < b->name_len; ++i) {
    if (b->name[i] == '/') {
      path[at] = 0;
      make_dir(path);
    }
    path[at++] = b->name[i];
  }
  at += snprintf(path + at, sizeof path - (size_t)at, "_(%.*s)", b->id_len,
                 b->id);
  make_dir(path);
  path[at++] = '/';
  const char* p = b->first;
  for (int e = 0; e < b->entries; ++e) {
    long number = strtol(p, NULL, 10);
    p = line_end(p) + 1;
    long length = strtol(p, NULL, 10);
    p = line_end(p) + 1;
    snprintf(path + at, sizeof path - (size_t)at, "%06ld_%08ld.txt", number,
             length - 1);
    write_file(path, p, (size_t)(length - 1));
    p += length;
  }
}

static void* worker(void* arg) {
  long self = (long)arg;
  for (int i = (int)self; i < block_count; i += threads)
    unpack_block(&blocks[i]);
  return NULL;
}

int main(int argc, char** argv) {
  int opt;
  while ((opt = getopt(argc, argv, "t:")) != -1)
    threads = atoi(optarg) > 0 ? atoi(optarg) : 1;
  if (argc - optind != 2) {
    fprintf(stderr, "usage: floor_unpack [-t N] PACKED DIR\n");
    return 2;
  }
  int fd = open(argv[optind], O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0)
    die("open", argv[optind]);
  char* file = malloc((size_t)st.st_size);
  if (!file || read(fd, file, (size_t)st.st_size) != st.st_size)
    die("read", argv[optind]);
  close(fd);
  unsigned floats;
  memcpy(&floats, file + 4, 4);
  text = file + 8 + 4 * (size_t)floats;
  text_end = file + st.st_size;

  make_dir(argv[optind + 1]);
  if (chdir(argv[optind + 1]) != 0)
    die("chdir", argv[optind + 1]);
  if (floats > 0) {
    size_t n = (size_t)floats * 12;
    char* lines = malloc(n);
    for (size_t i = 0; i < floats; ++i)
      memcpy(lines + 12 * i, "0.000000\r\n  ", 12);
    write_file("_floats.txt", lines, n);
    free(lines);
  }

  /* The walk: trunk directories now, blocks noted for later. */
  int capacity = 1024;
  blocks = malloc(sizeof *blocks * (size_t)capacity);
  const char* p = text;
  for (int trunk = 0; p < text_end; ++trunk) {
    int count = atoi(p);
    p = line_end(p) + 1;
    char name[16];
    snprintf(name, sizeof name, "%02d", trunk);
    make_dir(name);
    for (int index = 1; index <= count; ++index) {
      if (block_count == capacity) {
        capacity *= 2;
        blocks = realloc(blocks, sizeof *blocks * (size_t)capacity);
      }
      struct block* b = &blocks[block_count++];
      b->trunk = trunk;
      b->index = index;
      b->name = p;
      p = line_end(p);
      b->name_len = (int)(p - b->name);
      b->id = ++p;
      p = line_end(p);
      b->id_len = (int)(p - b->id);
      b->entries = atoi(++p);
      p = line_end(p) + 1;
      b->first = p;
      for (int e = 0; e < b->entries; ++e) {
        p = line_end(p) + 1;
        long length = strtol(p, NULL, 10);
        p = line_end(p) + 1 + length;
      }
    }
  }

  if (threads == 1) {
    worker((void*)0);
  } else {
    pthread_t* ids = malloc(sizeof *ids * (size_t)threads);
    for (long i = 0; i < threads; ++i)
      pthread_create(&ids[i], NULL, worker, (void*)i);
    for (int i = 0; i < threads; ++i)
      pthread_join(ids[i], NULL);
  }
  return 0;
}
