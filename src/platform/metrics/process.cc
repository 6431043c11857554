/*
 * Turns procfs files and kernel limits into gauge and counter samples, with a fresh reading for
 * each Collect call. Every helper returns nullopt when its source cannot be read or parsed, and
 * Collect leaves out just the samples that needed it and still returns OK. The start time joins
 * two sources, because /proc/self/stat counts from boot and /proc/stat gives the boot time.
 * Nothing is cached between calls; the collector's only members are its constant descriptions.
 */
#include "platform/metrics/process.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "base/file.h"
#include "base/strings.h"

namespace orvel::platform::metrics {
namespace {

// The fields of /proc/self/stat after the command name, counted from the
// state field (field 3 of proc(5)).
struct Stat {
  double cpu_seconds = 0;
  // Held in seconds: ReadStat has already divided the raw count by the tick rate, so Collect can
  // add it straight to the boot time.
  double start_ticks = 0;  // since boot
  double virtual_bytes = 0;
  double resident_bytes = 0;
};

std::optional<Stat> ReadStat() {
  base::Result<std::string> text = base::ReadFile("/proc/self/stat");
  if (!text.ok()) return std::nullopt;
  // The command name may hold spaces and parentheses; it ends at the last ")".
  const size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // SkipEmpty drops the empty piece made by the space after the ")"; with it kept, every index
  // below would be off by one. The pieces are views into text, which must outlive them.
  const std::vector<std::string_view> f = absl::StrSplit(
      base::ToAbsl(std::string_view(*text).substr(close + 1)), ' ', absl::SkipEmpty());
  // Subtracting 3 turns a proc(5) field number into an index, as f[0] is field 3: utime, field 14,
  // is f[11]. kRss is the highest index, so checking the size against it covers the others.
  constexpr size_t kUtime = 14 - 3, kStime = 15 - 3, kStart = 22 - 3, kVsize = 23 - 3,
                   kRss = 24 - 3;
  uint64_t utime, stime, start, vsize;
  int64_t rss;
  if (f.size() <= kRss || !absl::SimpleAtoi(base::ToAbsl(f[kUtime]), &utime) ||
      !absl::SimpleAtoi(base::ToAbsl(f[kStime]), &stime) ||
      !absl::SimpleAtoi(base::ToAbsl(f[kStart]), &start) ||
      !absl::SimpleAtoi(base::ToAbsl(f[kVsize]), &vsize) ||
      !absl::SimpleAtoi(base::ToAbsl(f[kRss]), &rss)) {
    return std::nullopt;
  }
  // CPU and start times come in clock ticks and rss in pages, while vsize is already in bytes. At
  // 100 ticks a second, utime 250 plus stime 50 gives 3 seconds.
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  return Stat{.cpu_seconds = static_cast<double>(utime + stime) / ticks,
              .start_ticks = static_cast<double>(start) / ticks,
              .virtual_bytes = static_cast<double>(vsize),
              .resident_bytes = static_cast<double>(rss) * page};
}

std::optional<double> BootTime() {
  base::Result<std::string> text = base::ReadFile("/proc/stat");
  if (!text.ok()) return std::nullopt;
  for (absl::string_view line : absl::StrSplit(base::ToAbsl(*text), '\n')) {
    // A match also cuts the prefix off line, which leaves only the number to parse.
    if (absl::ConsumePrefix(&line, "btime ")) {
      uint64_t btime;
      if (absl::SimpleAtoi(line, &btime)) return static_cast<double>(btime);
    }
  }
  return std::nullopt;
}

std::optional<double> OpenFDs() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  const int own = dirfd(dir);
  double n = 0;
  while (const dirent* e = readdir(dir)) {
    int fd;
    // The entries "." and ".." fail to parse, and the descriptor opendir holds for this scan is
    // left out, as it would add one to every reading.
    if (absl::SimpleAtoi(e->d_name, &fd) && fd != own) ++n;
  }
  closedir(dir);
  return n;
}

// Reads the soft limit, which is the one the kernel enforces, not the hard limit it may be raised
// to.
std::optional<double> Limit(int resource) {
  rlimit lim{};
  if (getrlimit(resource, &lim) != 0) return std::nullopt;
  // No limit reads as the largest value the field can hold, as scrapers expect.
  if (lim.rlim_cur == RLIM_INFINITY) {
    return static_cast<double>(std::numeric_limits<uint64_t>::max());
  }
  return static_cast<double>(lim.rlim_cur);
}

class ProcessCollector final : public Collector {
 public:
  // metrics::Collector
  void Describe(std::vector<Desc>& out) const override {
    out.insert(out.end(), {cpu_, open_fds_, max_fds_, vm_, vm_max_, rss_, start_});
  }

  base::Status Collect(std::vector<ConstMetric>& out) const override {
    auto add = [&out](const Desc& d, MetricType type, std::optional<double> v) {
      if (v) out.push_back({.desc = d, .type = type, .value = *v});
    };
    const std::optional<Stat> stat = ReadStat();
    if (stat) {
      add(cpu_, MetricType::kCounter, stat->cpu_seconds);
      add(vm_, MetricType::kGauge, stat->virtual_bytes);
      add(rss_, MetricType::kGauge, stat->resident_bytes);
      // The sum needs both readings: a boot time of 1700000000 and a start 123.45 seconds later
      // give 1700000123.45.
      if (const std::optional<double> boot = BootTime()) {
        add(start_, MetricType::kGauge, *boot + stat->start_ticks);
      }
    }
    add(open_fds_, MetricType::kGauge, OpenFDs());
    add(max_fds_, MetricType::kGauge, Limit(RLIMIT_NOFILE));
    add(vm_max_, MetricType::kGauge, Limit(RLIMIT_AS));
    return base::OkStatus();
  }

 private:
  const Desc cpu_{"process_cpu_seconds_total", "Total user and system CPU time spent in seconds."};
  const Desc open_fds_{"process_open_fds", "Number of open file descriptors."};
  const Desc max_fds_{"process_max_fds", "Maximum number of open file descriptors."};
  const Desc vm_{"process_virtual_memory_bytes", "Virtual memory size in bytes."};
  const Desc vm_max_{"process_virtual_memory_max_bytes",
                     "Maximum amount of virtual memory available in bytes."};
  const Desc rss_{"process_resident_memory_bytes", "Resident memory size in bytes."};
  const Desc start_{"process_start_time_seconds",
                    "Start time of the process since unix epoch in seconds."};
};

}  // namespace

std::shared_ptr<Collector> NewProcessCollector() { return std::make_shared<ProcessCollector>(); }

}  // namespace orvel::platform::metrics
