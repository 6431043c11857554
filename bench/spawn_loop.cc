// spawn_loop: the floor under any engine that runs plugins. It starts a
// plugin with posix_spawn, reads its output to the end and reaps it, keeping
// up to -c of them running at once and starting at most -r per second, for
// -d seconds; then it prints one JSON line with what it ran and the CPU it
// spent itself (the part an engine can save) and in its children.
//
//   spawn_loop -c 50 -r 240 -d 30 -- /usr/lib/nagios/plugins/check_dummy 0 ok
//
// bench/peers/peers.py runs it beside each plugin workload, pinned to the
// same cores as the engines.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double Seconds(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

struct Running {
  pid_t pid;
  int fd;
};

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: spawn_loop -c CONCURRENCY -r PER_SECOND -d SECONDS -- PLUGIN ARGS...\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  int concurrency = 50;
  double rate = 0;  // 0: as fast as the slots allow
  double duration = 10;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) Usage();
    if (a == "-c") {
      concurrency = std::atoi(argv[++i]);
    } else if (a == "-r") {
      rate = std::atof(argv[++i]);
    } else if (a == "-d") {
      duration = std::atof(argv[++i]);
    } else {
      Usage();
    }
  }
  if (i >= argc || concurrency < 1 || duration <= 0) Usage();
  char** plugin = argv + i;

  std::vector<Running> running;
  std::vector<pollfd> fds;
  char buf[4096];
  long started = 0;
  long failed = 0;
  const double begin = Now();
  const double end = begin + duration;
  for (;;) {
    const double now = Now();
    const bool open = now < end;
    // Due by now at the offered rate; the slots bound it too.
    const long due = rate > 0 ? static_cast<long>((now - begin) * rate) + 1 : started + concurrency;
    while (open && static_cast<int>(running.size()) < concurrency && started < due) {
      int p[2];
      if (pipe2(p, O_CLOEXEC) != 0) {
        std::perror("pipe2");
        return 1;
      }
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_adddup2(&fa, p[1], 1);
      posix_spawn_file_actions_adddup2(&fa, p[1], 2);
      pid_t pid;
      const int rc = posix_spawn(&pid, plugin[0], &fa, nullptr, plugin, environ);
      posix_spawn_file_actions_destroy(&fa);
      close(p[1]);
      ++started;
      if (rc != 0) {
        ++failed;
        close(p[0]);
        continue;
      }
      running.push_back({pid, p[0]});
    }
    if (running.empty()) {
      if (!open) break;
      // Waiting for the next start at the offered rate.
      const double next = begin + static_cast<double>(started) / rate;
      const double wait = next - Now();
      if (wait > 0) usleep(static_cast<useconds_t>(wait * 1e6));
      continue;
    }
    fds.clear();
    for (const Running& r : running) fds.push_back({r.fd, POLLIN, 0});
    int timeout_ms = 100;
    if (rate > 0 && open) {
      const double next = begin + static_cast<double>(started) / rate;
      timeout_ms = std::max(0, static_cast<int>((next - Now()) * 1000));
    }
    if (poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR) {
      std::perror("poll");
      return 1;
    }
    for (size_t k = fds.size(); k-- > 0;) {
      if (fds[k].revents == 0) continue;
      const ssize_t n = read(fds[k].fd, buf, sizeof buf);
      if (n > 0) continue;
      close(fds[k].fd);
      int status;
      while (waitpid(running[k].pid, &status, 0) < 0 && errno == EINTR) {
      }
      running[k] = running.back();
      running.pop_back();
    }
  }
  const double took = Now() - begin;
  rusage self{};
  rusage children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  const double self_cpu = Seconds(self.ru_utime) + Seconds(self.ru_stime);
  const double child_cpu = Seconds(children.ru_utime) + Seconds(children.ru_stime);
  const double ran = static_cast<double>(started - failed);
  std::printf(
      "{\"spawns\": %ld, \"failed\": %ld, \"seconds\": %.3f, \"per_second\": %.1f, "
      "\"self_cpu_ms_per_spawn\": %.4f, \"children_cpu_ms_per_spawn\": %.4f}\n",
      started - failed, failed, took, ran / took, ran > 0 ? self_cpu * 1e3 / ran : 0.0,
      ran > 0 ? child_cpu * 1e3 / ran : 0.0);
  return 0;
}
