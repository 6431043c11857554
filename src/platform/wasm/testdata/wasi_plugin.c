// A plugin as a WASI command: argv[1] picks what it does.
//   exit CODE [TEXT]   prints TEXT (when given) and a line feed, exits CODE
//   echo               prints its arguments, one per line
//   lines N LEN        one write per line: N lines of LEN-1 letters and a line feed
//   flood LEN          LEN letters without a line feed, in writes of 1000 bytes
//   spin               loops forever, reading the clock
//   sleep              sleeps for an hour
//   stdin              reads standard input to its end
//   env                counts the environment variables
//   clock              checks the clocks and a short sleep
//   clockres           prints the clock resolutions
//   random             fills a buffer from the random source
//   files              tries to open a file
//   trap               executes an unreachable instruction
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

extern char** environ;
volatile int64_t spin_sink;

static void write_all(const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(1, p, n);
    if (w <= 0) exit(99);
    p += w;
    n -= (size_t)w;
  }
}

static int64_t ns(clockid_t id) {
  struct timespec ts;
  if (clock_gettime(id, &ts) != 0) return -1;
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  if (strcmp(mode, "exit") == 0 && argc > 2) {
    if (argc > 3) printf("%s\n", argv[3]);
    return atoi(argv[2]);
  }
  if (strcmp(mode, "echo") == 0) {
    for (int i = 0; i < argc; i++) printf("%s\n", argv[i]);
    return 0;
  }
  if (strcmp(mode, "lines") == 0 && argc > 3) {
    int n = atoi(argv[2]), len = atoi(argv[3]);
    char* line = malloc((size_t)len);
    for (int i = 0; i < n; i++) {
      memset(line, 'a' + i % 26, (size_t)len - 1);
      line[len - 1] = '\n';
      write_all(line, (size_t)len);
    }
    return 0;
  }
  if (strcmp(mode, "flood") == 0 && argc > 2) {
    int len = atoi(argv[2]);
    char block[1000];
    memset(block, 'x', sizeof block);
    for (int done = 0; done < len; done += (int)sizeof block) {
      int n = len - done < (int)sizeof block ? len - done : (int)sizeof block;
      write_all(block, (size_t)n);
    }
    return 0;
  }
  if (strcmp(mode, "spin") == 0) {
    for (;;) spin_sink += ns(CLOCK_MONOTONIC);
  }
  if (strcmp(mode, "sleep") == 0) {
    sleep(3600);
    printf("OK - woke up\n");
    return 0;
  }
  if (strcmp(mode, "stdin") == 0) {
    char buf[64];
    size_t n = fread(buf, 1, sizeof buf, stdin);
    printf("read %zu bytes, eof %d\n", n, feof(stdin) ? 1 : 0);
    return 0;
  }
  if (strcmp(mode, "env") == 0) {
    int n = 0;
    for (char** e = environ; e != NULL && *e != NULL; e++) n++;
    printf("%d variables\n", n);
    return 0;
  }
  if (strcmp(mode, "clock") == 0) {
    int64_t wall = ns(CLOCK_REALTIME), m0 = ns(CLOCK_MONOTONIC);
    struct timespec pause = {0, 2000000};
    nanosleep(&pause, NULL);
    int64_t m1 = ns(CLOCK_MONOTONIC);
    // 2020-01-01 as Unix nanoseconds.
    if (wall < INT64_C(1577836800000000000)) return 4;
    if (m1 - m0 < 2000000) return 5;
    printf("OK - clocks\n");
    return 0;
  }
  if (strcmp(mode, "clockres") == 0) {
    struct timespec rt, mono;
    if (clock_getres(CLOCK_REALTIME, &rt) != 0 || clock_getres(CLOCK_MONOTONIC, &mono) != 0) return 3;
    printf("realtime %ld monotonic %ld, now in whole microseconds %d\n", rt.tv_nsec, mono.tv_nsec,
           ns(CLOCK_REALTIME) % 1000 == 0);
    return 0;
  }
  if (strcmp(mode, "random") == 0) {
    unsigned char a[32] = {0}, b[32] = {0};
    if (getentropy(a, sizeof a) != 0 || getentropy(b, sizeof b) != 0) return 3;
    if (memcmp(a, b, sizeof a) == 0) return 4;
    printf("OK - random\n");
    return 0;
  }
  if (strcmp(mode, "files") == 0) {
    int fd = open("/etc/passwd", O_RDONLY);
    printf("open %d\n", fd < 0 ? -1 : fd);
    return fd < 0 ? 0 : 1;
  }
  if (strcmp(mode, "trap") == 0) {
    __builtin_trap();
  }
  printf("UNKNOWN - no such mode\n");
  return 3;
}
