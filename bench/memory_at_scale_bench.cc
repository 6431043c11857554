// memory_at_scale: orvel in role "all" started on a generated configuration
// of many checks, its resident size followed from /proc from the start.
// Reports the peak (VmHWM), the size when the configuration is loaded and
// when the loop starts, and the settled size a given time after start.
//
//   bench_memory_at_scale [CHECKS [SECONDS]]   defaults 50000 60
//
// Ten objects a host, all on loopback: a host check and services of every
// kind that needs no other machine (TCP and HTTP to orvel's own listener,
// check_dummy, a closed port, a passive one), labels, and parents in groups
// of 16. ORVEL (environment) names the executable, by default the one of
// this build tree; EVENTLOG the event log (default the embedded store in
// the temporary folder). The size every 5 s goes to stderr. Target: at most 250 MiB settled a
// minute after start with 50 000 checks.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A field of /proc/PID/status in MiB, 0 when missing.
double StatusMiB(const std::string& status, const std::string& field) {
  const size_t at = status.find(field + ":");
  if (at == std::string::npos) return 0;
  return std::strtod(status.c_str() + at + field.size() + 1, nullptr) / 1024.0;
}

std::string Config(int checks, int port) {
  const std::string listener = "127.0.0.1:" + std::to_string(port);
  const std::string dummy = "/usr/lib/nagios/plugins/check_dummy";
  std::string out =
      "package orvel\n\n"
      "#Slow: #Check & {check_interval: \"5m\", retry_interval: \"1m\"}\n\n"
      "hosts: {\n";
  const int hosts = (checks + 9) / 10;
  int left = checks;
  for (int h = 0; h < hosts; ++h) {
    const std::string n = std::to_string(h);
    out += "\t\"host-" + n + "\": {\n\t\taddress: \"127.0.0.1\"\n";
    out += "\t\tcheck: #Slow & {type: \"tcp\", address: \"" + listener + "\"}\n";
    out += "\t\tlabels: {env: \"prod\", rack: \"r" + std::to_string(h % 40) + "\"}\n";
    if (h % 16 != 0) out += "\t\tparents: [\"host-" + std::to_string(h - h % 16) + "\"]\n";
    --left;
    out += "\t\tservices: {\n";
    for (int s = 0; s < 9 && left > 0; ++s, --left) {
      out += "\t\t\t\"svc-" + std::to_string(s) + "\": check: ";
      switch (s) {
        case 0:
        case 1:
          out += "#Slow & {type: \"tcp\", address: \"" + listener + "\"}";
          break;
        case 2:
        case 3:
          out += "#Slow & {type: \"http\", url: \"http://" + listener + "/healthz\"}";
          break;
        case 4:
          out += "#Slow & {type: \"legacy\", path: \"" + dummy + "\", args: [\"0\", \"fine\"]}";
          break;
        case 5:
          out += "#Slow & {type: \"legacy\", path: \"" + dummy + "\", args: [\"1\", \"look\"]}";
          break;
        case 6:
          out += "#Slow & {type: \"legacy\", path: \"" + dummy + "\", args: [\"0\", \"h" + n +
                 "|load=1;2;3\"]}";
          break;
        case 7:
          out += "#Slow & {type: \"tcp\", address: \"127.0.0.1:9\", max_attempts: 2}";
          break;
        default:
          out += "{type: \"passive\", freshness_threshold: \"1h\"}";
          break;
      }
      out += "\n";
    }
    out += "\t\t}\n\t}\n";
  }
  out += "}\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int checks = argc > 1 ? std::atoi(argv[1]) : 50000;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
  const char* env_orvel = std::getenv("ORVEL");
  const std::string orvel = env_orvel ? env_orvel : std::string(ORVEL_BINARY_DIR) + "/bin/orvel";

  char dir_template[] = "/tmp/orvel-memory-XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  const char* env_log = std::getenv("EVENTLOG");
  const std::string eventlog = env_log ? env_log : "file://" + dir + "/events";
  const int port = 20000 + static_cast<int>(::getpid() % 20000);
  std::ofstream(dir + "/bench.cue") << Config(checks, port);
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  const std::string log = dir + "/orvel.log";

  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen(log.c_str(), "w", stderr);
    ::execl(orvel.c_str(), orvel.c_str(), "-config", (dir + "/bench.cue").c_str(), "-listen",
            listen.c_str(), "-eventlog", eventlog.c_str(), "-log-format", "json",
            static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  const std::string status_path = "/proc/" + std::to_string(pid) + "/status";
  auto since = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  double loaded_at = -1, loaded_rss = 0, looping_at = -1, looping_rss = 0;
  double rss = 0, anon = 0, peak = 0;
  int samples = 0;
  std::string status;
  while (since() < seconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      std::fprintf(stderr, "orvel ended early; its log is %s\n", log.c_str());
      return 1;
    }
    status = ReadAll(status_path);
    rss = StatusMiB(status, "VmRSS");
    anon = StatusMiB(status, "RssAnon");
    peak = StatusMiB(status, "VmHWM");
    if (++samples % 20 == 0) {
      std::fprintf(stderr, "%5.1f s: %.0f MiB resident, %.0f MiB peak\n", since(), rss, peak);
    }
    if (loaded_at < 0 || looping_at < 0) {
      const std::string text = ReadAll(log);
      if (loaded_at < 0 && text.find("\"msg\":\"config loaded\"") != std::string::npos) {
        loaded_at = since();
        loaded_rss = rss;
      }
      if (looping_at < 0 && text.find("\"msg\":\"loop starting\"") != std::string::npos) {
        looping_at = since();
        looping_rss = rss;
      }
    }
  }
  ::kill(pid, SIGTERM);
  int exit_status = 0;
  ::waitpid(pid, &exit_status, 0);

  std::printf("memory_at_scale: %d checks, %ld cores, load %s", checks,
              ::sysconf(_SC_NPROCESSORS_ONLN), ReadAll("/proc/loadavg").c_str());
  std::printf("config loaded at %.1f s: %.0f MiB resident\n", loaded_at, loaded_rss);
  std::printf("loop starting at %.1f s: %.0f MiB resident\n", looping_at, looping_rss);
  std::printf("peak: %.0f MiB\n", peak);
  std::printf("settled at %d s: %.0f MiB resident (%.0f MiB anonymous; target <= 250)\n", seconds,
              rss, anon);
  std::printf("exit status %d; state and log in %s\n",
              WIFEXITED(exit_status) ? WEXITSTATUS(exit_status) : -1, dir.c_str());
  return 0;
}
