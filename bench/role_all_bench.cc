// role_all: orvel in role "all" on the file event log, running about 2 000
// check_dummy checks a second. Reports orvel's own CPU time (user and
// system from /proc, the plugins excluded) per 1 000 checks, and the
// scheduling latency from due to start (orvel_scheduler_drift_seconds),
// p50 and p99, over the measured window.
//
//   bench_role_all [SECONDS [HOSTS [SERVICES]]]   defaults 60 100 100, all every 5 s
//
// ORVEL (environment) names the executable; by default the one of this
// build tree. ORVEL_ARGS (environment) adds arguments, separated by spaces
// (for example "-global-concurrency 200"). Targets: at most 0.08
// CPU-seconds per 1 000 checks, p99 at most 100 ms on 4 cores.
//
// Also reported: the mean run time of a check (orvel_check_duration_seconds)
// and, by Little's law, how many ran at once on average (rate times mean
// run time), which shows whether the concurrency limit (-global-concurrency;
// by default fitted to the rate and run times, orvel_check_slots_limit)
// bounds the rate; and orvel's context switches per check.

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string Run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// utime + stime of pid in seconds (children not included).
double OwnCPU(pid_t pid) {
  std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  std::vector<std::string> f;
  while (rest >> field) f.push_back(field);
  // After the name: state is field 3, utime 14, stime 15.
  if (f.size() < 13) return 0;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return (std::stod(f[11]) + std::stod(f[12])) / ticks;
}

// Voluntary and involuntary context switches of pid's threads that run now.
double Switches(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  double total = 0;
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::istringstream status(ReadAll(tasks + "/" + entry->d_name + "/status"));
    std::string line;
    while (std::getline(status, line)) {
      if (line.find("ctxt_switches:") != std::string::npos) {
        total += std::stod(line.substr(line.find(':') + 1));
      }
    }
  }
  ::closedir(dir);
  return total;
}

struct Scrape {
  std::map<double, double> drift_buckets;  // le -> cumulative count
  double drift_count = 0;
  double checks = 0;         // sum of orvel_check_duration_seconds_count
  double check_seconds = 0;  // sum of orvel_check_duration_seconds_sum
};

Scrape Metrics(const std::string& listen) {
  Scrape s;
  std::istringstream in(Run("curl -s http://" + listen + "/metrics"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("orvel_scheduler_drift_seconds_bucket{le=\"", 0) == 0) {
      const size_t q = line.find('"', 41);
      const std::string le = line.substr(41, q - 41);
      const double bound = le == "+Inf" ? 1e300 : std::stod(le);
      s.drift_buckets[bound] = std::stod(line.substr(line.rfind(' ') + 1));
    } else if (line.rfind("orvel_scheduler_drift_seconds_count ", 0) == 0) {
      s.drift_count = std::stod(line.substr(line.rfind(' ') + 1));
    } else if (line.rfind("orvel_check_duration_seconds_count", 0) == 0) {
      s.checks += std::stod(line.substr(line.rfind(' ') + 1));
    } else if (line.rfind("orvel_check_duration_seconds_sum", 0) == 0) {
      s.check_seconds += std::stod(line.substr(line.rfind(' ') + 1));
    }
  }
  return s;
}

// The upper bound of the bucket holding quantile q of the window's drifts.
double Quantile(const Scrape& a, const Scrape& b, double q) {
  const double total = b.drift_count - a.drift_count;
  if (total <= 0) return 0;
  for (const auto& [le, count] : b.drift_buckets) {
    const auto before = a.drift_buckets.find(le);
    const double in_window = count - (before == a.drift_buckets.end() ? 0 : before->second);
    if (in_window >= q * total) return le;
  }
  return 1e300;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int hosts = argc > 2 ? std::atoi(argv[2]) : 100;
  const int services = argc > 3 ? std::atoi(argv[3]) : 100;
  const char* env_orvel = std::getenv("ORVEL");
  const std::string orvel = env_orvel ? env_orvel : std::string(ORVEL_BINARY_DIR) + "/bin/orvel";

  char dir_template[] = "/tmp/orvel-role-all-XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  {
    std::ofstream cue(dir + "/bench.cue");
    cue << "_dummy: {type: \"legacy\", path: \"/usr/lib/nagios/plugins/check_dummy\", "
           "args: [\"0\", \"fine\"], check_interval: \"5s\"}\n";
    for (int h = 0; h < hosts; ++h) {
      cue << "hosts: h" << h << ": {address: \"127.0.0.1\", check: _dummy, services: {";
      for (int s = 0; s < services; ++s) cue << "s" << s << ": check: _dummy, ";
      cue << "}}\n";
    }
  }
  const int port = 20000 + static_cast<int>(::getpid() % 20000);
  const std::string listen = "127.0.0.1:" + std::to_string(port);

  std::vector<std::string> args = {orvel,  "-config",   dir + "/bench.cue",          "-listen",
                                   listen, "-eventlog", "file://" + dir + "/events", "-log-level",
                                   "warn"};
  const char* env_args = std::getenv("ORVEL_ARGS");
  std::istringstream extra(env_args ? env_args : "");
  for (std::string a; extra >> a;) args.push_back(a);
  std::vector<char*> argv_child;
  for (std::string& a : args) argv_child.push_back(a.data());
  argv_child.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string log = dir + "/orvel.log";
    std::freopen(log.c_str(), "w", stderr);
    ::execv(orvel.c_str(), argv_child.data());
    std::_Exit(127);
  }
  // Up once the listener answers, then a warm-up of 10 s.
  for (int i = 0; i < 600 && Run("curl -s http://" + listen + "/healthz") != "ok"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::seconds(10));

  const Scrape before = Metrics(listen);
  const double cpu_before = OwnCPU(pid);
  const double switches_before = Switches(pid);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const Scrape after = Metrics(listen);
  const double cpu_after = OwnCPU(pid);
  const double switches_after = Switches(pid);
  cpu_set_t usable;
  CPU_ZERO(&usable);
  const int cores = ::sched_getaffinity(pid, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);

  const double checks = after.checks - before.checks;
  const double cpu = cpu_after - cpu_before;
  const double mean_run = checks > 0 ? (after.check_seconds - before.check_seconds) / checks : 0;
  std::printf(
      "role_all: %d objects every 5 s, %.0f s measured on %d usable cores (%ld online), "
      "load %s",
      hosts * (services + 1), wall, cores, ::sysconf(_SC_NPROCESSORS_ONLN),
      ReadAll("/proc/loadavg").c_str());
  std::printf("orvel arguments:");
  for (size_t i = 1; i < args.size(); ++i) std::printf(" %s", args[i].c_str());
  std::printf("\nchecks: %.0f (%.0f/s)\n", checks, checks / wall);
  std::printf("check run time: mean %.4f s, so %.1f running at once on average\n", mean_run,
              checks / wall * mean_run);
  std::printf("orvel context switches: %.1f per check\n",
              checks > 0 ? (switches_after - switches_before) / checks : 0);
  std::printf("orvel CPU: %.2f s, %.4f s per 1000 checks (target <= 0.08)\n", cpu,
              checks > 0 ? cpu / checks * 1000 : 0);
  std::printf("scheduler drift: p50 <= %.4f s, p99 <= %.4f s (target p99 <= 0.1)\n",
              Quantile(before, after, 0.5), Quantile(before, after, 0.99));
  std::printf("exit status %d; state in %s\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1,
              dir.c_str());
  return 0;
}
