#include "internal/appconfig/appconfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "base/file.h"
#include "base/flag.h"
#include "base/strings.h"
#include "base/time.h"

namespace orvel::appconfig {
namespace {

constexpr absl::Duration kDefaultHeartbeatTTL = absl::Seconds(10);
constexpr int kDefaultSMTPPort = 25;
constexpr int kDefaultShardWorkers = 4;
constexpr int kDefaultNotifyQueue = 64;
constexpr int kDefaultLivestatusLogCache = 500000;
constexpr int kDefaultEventlogMemoryMiB = 256;

constexpr std::array<std::string_view, 7> kTargetNames = {"all",  "engine",   "worker",      "ui",
                                                          "sink", "notifier", "eventhandler"};

// The flags that carry a secret. Each also has a -NAME-file form, since a
// value on the command line is readable by every local user in
// /proc/PID/cmdline.
struct Secret {
  std::string_view name;
  std::string Config::*field;
};
constexpr std::array<Secret, 5> kSecrets = {{
    {"api-token", &Config::api_token},
    {"incidentio-token", &Config::incidentio_token},
    {"session-secret", &Config::session_secret},
    {"smtp-pass", &Config::smtp_pass},
    {"telegram-token", &Config::telegram_token},
}};

// Where each secret flag was set: by the environment, then by the command
// line, as the set is read in that order.
struct SecretSource {
  bool reading_args = false;
  std::array<bool, kSecrets.size()> set = {};
  std::array<bool, kSecrets.size()> on_command_line = {};
  std::array<std::string, kSecrets.size()> files;
  std::array<bool, kSecrets.size()> file_set = {};
};

// A string flag that notes where it was set.
class TrackedString final : public base::flag::Value {
 public:
  TrackedString(std::string* target, bool* set, bool* on_command_line, const bool* reading_args)
      : target_(target),
        set_(set),
        on_command_line_(on_command_line),
        reading_args_(reading_args) {}
  base::Status Set(std::string_view text) override {
    *target_ = std::string(text);
    *set_ = true;
    if (*reading_args_ && on_command_line_ != nullptr) *on_command_line_ = true;
    return base::OkStatus();
  }
  std::string String() const override { return *target_; }

 private:
  std::string* target_;
  bool* set_;
  bool* on_command_line_;
  const bool* reading_args_;
};

// The flags' values as registered: the Config's own fields where the type
// fits, texts for what is checked and converted afterwards.
struct Values {
  SecretSource secrets;
  Config c;
  std::string log_level;
  std::string log_format;
  std::string target;
  std::string commit;
  std::string zones;
  std::string sinks;
};

size_t SecretIndex(std::string_view name) {
  for (size_t i = 0; i < kSecrets.size(); ++i) {
    if (kSecrets[i].name == name) return i;
  }
  return kSecrets.size();
}

// Registers the secret flag and its -NAME-file form.
void SecretFlag(base::flag::FlagSet& fs, Values& v, std::string_view name, std::string_view usage) {
  const size_t i = SecretIndex(name);
  SecretSource& src = v.secrets;
  fs.Var(std::make_unique<TrackedString>(&(v.c.*kSecrets[i].field), &src.set[i],
                                         &src.on_command_line[i], &src.reading_args),
         name,
         absl::StrCat(base::ToAbsl(usage), "; prefer -", base::ToAbsl(name),
                      "-file, as a value on the command line is visible to every local user"));
  fs.Var(
      std::make_unique<TrackedString>(&src.files[i], &src.file_set[i], nullptr, &src.reading_args),
      absl::StrCat(base::ToAbsl(name), "-file"),
      absl::StrCat("file holding -", base::ToAbsl(name),
                   " on one line, readable by its owner only; without either form, "
                   "$CREDENTIALS_DIRECTORY/",
                   base::ToAbsl(name), " is read when present"));
}

void Register(base::flag::FlagSet& fs, Values& v, const HostnameFunc& hostname) {
  Config& c = v.c;
  fs.String(&c.config_path, "config", "", "path to the CUE config file");
  fs.String(&c.auth_config, "auth-config", "",
            "path to the CUE auth document declaring identities; read at boot only");
  fs.String(&c.realms_config, "realms-config", "",
            "path to the CUE realms document; selects the aggregator flavour");
  fs.String(&c.listen_addr, "listen", "127.0.0.1:8080",
            "address for the status UI; empty disables it");
  fs.String(&c.events_out, "events-out", "",
            "path to write the event log as JSON lines (one object per line); empty disables it");
  fs.String(&c.snapshot_out, "snapshot-out", "",
            "path to write the final status snapshot as JSON at shutdown, one object per row; "
            "empty disables it");
  fs.String(&c.eventlog_url, "eventlog", "memory",
            "event log transport: memory, file://<path> (embedded, durable), or "
            "nats://<host:port> (external JetStream)");
  fs.String(&c.eventlog_codec, "eventlog-codec", "json",
            "event log wire codec (json is the only one shipped)");
  fs.Int(&c.eventlog_memory_mib, "eventlog-memory-mib", kDefaultEventlogMemoryMiB,
         "MiB of events the memory event log keeps at most: beyond it the oldest check_executed "
         "events that a snapshot covers are dropped; 0 keeps every event");
  fs.String(&c.audit_url, "audit", "memory",
            "command audit log: memory (a ring of the last 1024 records, lost on restart) or "
            "file://<dir> (one JSON line per command, rotated by size, kept for -audit-retention)");
  fs.Duration(&c.audit_retention, "audit-retention", absl::Hours(90 * 24),
              "how long rotated audit log files are kept; 0 keeps them forever");
  fs.String(&v.sinks, "sinks", "",
            "comma-separated names of configured sinks this process runs; empty runs all");
  fs.String(&c.command_file, "command-file", "",
            "path to the Nagios-compatible external command FIFO for passive check results "
            "(created if absent); empty disables passive ingestion");
  SecretFlag(fs, v, "api-token",
             "bearer token required on the command API's Authorization header; empty means open");
  fs.Bool(&c.read_only, "read-only", false,
          "serve queries and the dashboard only; refuse all command surfaces");
  fs.Bool(&c.pprof, "pprof", false,
          "mount the standard profiling pages under /debug/pprof/ on -listen; they expose heap "
          "contents and thread stacks, so this is off by default");
  SecretFlag(fs, v, "session-secret",
             "secret signing session cookies; required when -auth-config is set, and changing it "
             "invalidates every session");
  fs.Bool(&c.retain, "retain", false,
          "require the event log to survive process restart; fails fast at startup if -eventlog "
          "does not guarantee persistence");
  fs.Duration(&c.retention.check_executed, "eventlog-retain-check-executed", absl::Hours(7 * 24),
              "how long check_executed events are kept; 0 means unbounded");
  fs.Duration(&c.retention.state_changed, "eventlog-retain-state-changed", absl::ZeroDuration(),
              "how long state_changed events are kept; 0 means unbounded (Nagios-style retention "
              "needs this)");
  fs.Duration(&c.retention.reachability_changed, "eventlog-retain-reachability-changed",
              absl::ZeroDuration(),
              "how long reachability_changed events are kept; 0 means unbounded");
  fs.Duration(&c.retention.handler_executed, "eventlog-retain-handler-executed",
              absl::ZeroDuration(), "how long handler_executed events are kept; 0 means unbounded");
  fs.Int(&c.global_concurrency, "global-concurrency", 0,
         "maximum checks running at once; 0 fits it to the checks' rate and run times");
  fs.Int(&c.host_concurrency, "host-concurrency", 4, "maximum checks running at once per host");
  fs.String(&v.log_level, "log-level", "info",
            "log level: debug, info, warn or error (debug logs every check result, and a failing "
            "legacy plugin's stderr and exit detail)");
  fs.String(&v.log_format, "log-format", "text", "log format: text or json");
  fs.Duration(&c.compaction_interval, "compaction-interval", absl::Hours(1),
              "how often the embedded transport's retention pass runs");
  fs.Duration(&c.ui_shutdown_timeout, "ui-shutdown-timeout", absl::Seconds(5),
              "how long to wait for the ui server to shut down gracefully once the loop stops");
  fs.Duration(&c.shutdown_drain_timeout, "shutdown-drain-timeout", absl::Seconds(10),
              "how long to wait for followers to catch up to the event log before closing it");
  fs.Int(&c.notify_workers, "notify-workers", kDefaultShardWorkers,
         "notifier delivery shards (per-object hashing)");
  fs.Int(&c.notify_queue_size, "notify-queue", kDefaultNotifyQueue,
         "bounded buffer per delivery shard; a full shard blocks the notifier's log follower, "
         "never drops");
  fs.String(&c.notify_delivery, "notify-delivery", "embedded",
            "where notifications are delivered from: embedded (this process's -target "
            "all|engine delivers them) or external (a separate -target notifier delivers them)");
  fs.String(&c.notifier_id, "notifier-id", hostname(),
            "identifier of this -target notifier instance on the notifier/membership/ bucket; "
            "defaults to the hostname");
  fs.String(&c.eventhandler_execution, "eventhandler-execution", "embedded",
            "where event handlers run from: embedded (this process's -target all|engine runs "
            "them) or external (a separate -target eventhandler runs them)");
  fs.Int(&c.eventhandler_workers, "eventhandler-workers", kDefaultShardWorkers,
         "event handler execution shards (per-object hashing)");
  fs.String(&c.eventhandler_id, "eventhandler-id", hostname(),
            "identifier of this -target eventhandler instance on the eventhandler/membership/ "
            "bucket; defaults to the hostname");
  fs.String(&c.smtp_host, "smtp-host", "",
            "SMTP relay host for email contacts; empty falls back to the system mail binary");
  fs.Int(&c.smtp_port, "smtp-port", kDefaultSMTPPort, "SMTP relay port");
  fs.String(&c.smtp_user, "smtp-user", "", "SMTP auth username; empty disables auth");
  SecretFlag(fs, v, "smtp-pass", "SMTP auth password");
  fs.String(&c.smtp_from, "smtp-from", "", "SMTP envelope-from address");
  SecretFlag(fs, v, "telegram-token",
             "Telegram bot token for telegram contacts; empty makes every telegram contact fail "
             "permanently");
  SecretFlag(fs, v, "incidentio-token",
             "API token of the incidentio alert service for incidentio contacts; empty makes every "
             "incidentio contact fail permanently");
  fs.String(&c.livestatus_listen, "livestatus-listen", "",
            "TCP address of the Livestatus server; empty disables it");
  fs.String(&c.livestatus_socket, "livestatus-socket", "",
            "Unix socket path of the Livestatus server; empty disables it");
  fs.Bool(&c.livestatus_tcp_commands, "livestatus-tcp-commands", false,
          "accept Livestatus COMMAND lines from every TCP peer, without authentication; by "
          "default only loopback peers may send them over -livestatus-listen");
  fs.Int(&c.livestatus_log_cache, "livestatus-log-cache", kDefaultLivestatusLogCache,
         "entries the Livestatus log table keeps in memory (Nagios's max_cached_messages)");
  fs.String(&v.target, "target", "all",
            "process role: all|engine|worker|ui|sink|notifier|eventhandler: all (engine + local "
            "execution), engine (engine dispatching checks to workers over -queue), worker "
            "(executes checks from -queue), ui (status UI only), sink (perfdata sinks only, scaled "
            "over their own sink/membership/ bucket), notifier (notification delivery only, scaled "
            "over its own notifier/membership/ bucket; requires -notify-delivery external "
            "upstream), eventhandler (event handler execution only, scaled over its own "
            "eventhandler/membership/ bucket; requires -eventhandler-execution external upstream)");
  fs.String(&c.queue_url, "queue", "",
            "work queue: memory or nats://<host:port>; required for -target engine and worker");
  fs.String(&v.zones, "zones", "default",
            "comma-separated execution zones this worker serves (-target worker only)");
  fs.String(&c.engine_id, "engine-id", hostname(),
            "identifier of this engine on the work queue (its reply subject); defaults to the "
            "hostname");
  fs.String(&c.sink_id, "sink-id", hostname(),
            "identifier of this -target sink instance on the sink/membership/ bucket; defaults to "
            "the hostname");
  fs.String(&c.coordination, "coordination", "memory",
            "coordination store: memory (single engine) or nats://<host:port> (shared by every "
            "engine)");
  fs.Duration(&c.heartbeat_ttl, "heartbeat-ttl", kDefaultHeartbeatTTL,
              "membership key lifetime; heartbeat runs every third of it");
  fs.Int(&c.nats_replicas, "nats-replicas", 1,
         "servers of the NATS cluster that hold each stream and key-value bucket orvel creates "
         "(1 to 5; 3 for a cluster of three); existing ones are scaled to it at start");
  fs.Duration(&c.nats_outage_limit, "nats-outage-limit", absl::ZeroDuration(),
              "how long an engine goes on checking, holding its decisions, while no NATS server "
              "takes its event log; beyond it the engine stops; 0 means -heartbeat-ttl");
  fs.String(&c.config_profile, "config-profile", "full",
            "schema profile: full, or demo (refuses command execution and filesystem surfaces)");
  fs.String(&v.commit, "commit", "batched",
            "how decisions reach the event log: sync (one flush per decision) or batched (one "
            "flush per batch of up to -commit-batch decisions, waiting -commit-linger for more "
            "when the queue is empty)");
  fs.Int(&c.commit_batch, "commit-batch", 512,
         "maximum decisions per event log flush when -commit is batched");
  fs.Duration(&c.commit_linger, "commit-linger", absl::Milliseconds(2),
              "how long a batched commit waits for more decisions before flushing a partial "
              "batch");
}

std::string EnvVarName(std::string_view flag) {
  std::string name = "ORVEL_";
  for (char ch : flag) {
    if (ch == '-') {
      name += '_';
    } else if (ch >= 'a' && ch <= 'z') {
      name += static_cast<char>(ch - 'a' + 'A');
    } else {
      name += ch;
    }
  }
  return name;
}

base::Status ApplyEnv(base::flag::FlagSet& fs, const Environment& env) {
  for (const base::flag::Flag* f : fs.Sorted()) {
    const std::string var = EnvVarName(f->name);
    std::optional<std::string> text = env.Lookup(var);
    if (!text) continue;
    if (base::Status st = fs.Set(f->name, *text); !st.ok()) {
      return base::Wrap(st.error(), absl::StrCat("appconfig: -", base::ToAbsl(f->name), " ",
                                                 base::Quote(*text), " (from ", var, ")"));
    }
  }
  return base::OkStatus();
}

base::Error Fail(std::string text) { return base::Error("appconfig: " + text); }

// More than any token or password needs; a larger file is no secret file.
constexpr size_t kMaxSecretBytes = 64 << 10;

// The secret in the file at path: its one line without the line feed that
// ends it. `what` names the flag (or the credential) in errors.
base::Result<std::string> ReadSecretFile(const std::string& what, const std::string& path) {
  const std::string at = absl::StrCat(what, " ", base::Quote(path));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return base::Wrap(base::PathError("open", path, errno), "appconfig: " + what);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return base::Wrap(base::PathError("stat", path, e), "appconfig: " + what);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(at + ": not a regular file");
  }
  if ((st.st_mode & 0044) != 0) {
    ::close(fd);
    return Fail(absl::StrFormat(
        "%s: mode %04o lets group or others read the secret; make it readable by its owner only "
        "(chmod 600)",
        at, st.st_mode & 07777));
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return base::Wrap(base::PathError("read", path, e), "appconfig: " + what);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxSecretBytes) {
      ::close(fd);
      return Fail(absl::StrFormat("%s: longer than %d bytes", at, kMaxSecretBytes));
    }
  }
  ::close(fd);
  if (text.ends_with('\n')) text.pop_back();
  if (text.ends_with('\r')) text.pop_back();
  if (text.find_first_of("\r\n") != std::string::npos) return Fail(at + ": more than one line");
  // An empty token would leave the API open rather than fail.
  if (text.empty()) return Fail(at + ": empty");
  return text;
}

// Fills each secret from its -NAME-file form, or else from the credential
// of its name that systemd hands over in $CREDENTIALS_DIRECTORY.
base::Status ReadSecrets(Values& v, const Environment& env) {
  const std::optional<std::string> creds = env.Lookup("CREDENTIALS_DIRECTORY");
  SecretSource& src = v.secrets;
  for (size_t i = 0; i < kSecrets.size(); ++i) {
    const std::string name(kSecrets[i].name);
    std::string& value = v.c.*kSecrets[i].field;
    if (!src.files[i].empty()) {
      if (!value.empty())
        return Fail(absl::StrCat("-", name, " and -", name, "-file are both set"));
      ORVEL_ASSIGN_OR_RETURN(value, ReadSecretFile("-" + name + "-file", src.files[i]));
      continue;
    }
    if (src.set[i] || !creds || creds->empty()) continue;
    const std::string path = absl::StrCat(*creds, "/", name);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) continue;
    ORVEL_ASSIGN_OR_RETURN(value, ReadSecretFile("credential " + base::Quote(name), path));
  }
  return base::OkStatus();
}

base::Status CheckValues(const Values& v) {
  const Config& c = v.c;
  bool known_target = false;
  for (std::string_view name : kTargetNames) known_target = known_target || name == v.target;
  if (!known_target) {
    return Fail(absl::StrFormat("-target %s: want %s, %s, %s, %s, %s, %s or %s",
                                base::Quote(v.target), kTargetNames[0], kTargetNames[1],
                                kTargetNames[2], kTargetNames[3], kTargetNames[4], kTargetNames[5],
                                kTargetNames[6]));
  }
  if (c.notify_workers < 1) {
    return Fail(absl::StrFormat("-notify-workers must be positive, got %d", c.notify_workers));
  }
  if (c.eventlog_memory_mib < 0) {
    return Fail(absl::StrFormat("-eventlog-memory-mib must not be negative, got %d",
                                c.eventlog_memory_mib));
  }
  if (c.livestatus_log_cache < 1) {
    return Fail(
        absl::StrFormat("-livestatus-log-cache must be positive, got %d", c.livestatus_log_cache));
  }
  if (c.notify_queue_size < 1) {
    return Fail(absl::StrFormat("-notify-queue must be positive, got %d", c.notify_queue_size));
  }
  if (c.notify_delivery != "embedded" && c.notify_delivery != "external") {
    return Fail(absl::StrFormat("-notify-delivery %s: want embedded or external",
                                base::Quote(c.notify_delivery)));
  }
  if (c.eventhandler_execution != "embedded" && c.eventhandler_execution != "external") {
    return Fail(absl::StrFormat("-eventhandler-execution %s: want embedded or external",
                                base::Quote(c.eventhandler_execution)));
  }
  if (c.eventhandler_workers < 1) {
    return Fail(
        absl::StrFormat("-eventhandler-workers must be positive, got %d", c.eventhandler_workers));
  }
  if (c.read_only && !c.api_token.empty()) {
    return Fail(
        "-read-only and -api-token are both set: the token only authorizes commands, which "
        "-read-only removes");
  }
  if (c.read_only && !c.command_file.empty()) {
    return Fail("-read-only and -command-file are both set: the FIFO is a write surface");
  }
  if (c.read_only && v.target == "eventhandler") {
    return Fail(
        "-read-only and -target eventhandler are both set: the handler role exists to run "
        "commands");
  }
  if (!c.auth_config.empty() && c.session_secret.empty()) {
    return Fail("-auth-config is set but -session-secret is empty");
  }
  if (!c.auth_config.empty() && !c.api_token.empty()) {
    return Fail(
        "-auth-config and -api-token are both set: -session-secret and -api-token are two auth "
        "models, only one may be configured at once");
  }
  // A short HMAC key would make every session cookie guessable.
  if (!c.auth_config.empty() && c.session_secret.size() < 32) {
    return Fail(absl::StrFormat("-session-secret must be at least 32 bytes, got %d",
                                c.session_secret.size()));
  }
  if (!c.realms_config.empty() && !c.config_path.empty()) {
    return Fail("-realms-config and -config are mutually exclusive");
  }
  if (c.config_profile != "full" && c.config_profile != "demo") {
    return Fail(
        absl::StrFormat("-config-profile %s: want full or demo", base::Quote(c.config_profile)));
  }
  if (v.commit != "sync" && v.commit != "batched") {
    return Fail(
        absl::StrFormat("-commit %s: want %s or %s", base::Quote(v.commit), "sync", "batched"));
  }
  if (c.commit_batch < 1) return Fail("-commit-batch must be at least 1");
  if (c.nats_replicas < 1 || c.nats_replicas > 5) {
    return Fail(absl::StrFormat("-nats-replicas must be from 1 to 5, got %d", c.nats_replicas));
  }
  if (c.nats_outage_limit < absl::ZeroDuration()) {
    return Fail("-nats-outage-limit must not be negative");
  }
  if (c.commit_linger < absl::ZeroDuration()) return Fail("-commit-linger must not be negative");
  if (!base::log::ParseLevel(v.log_level).ok()) {
    return Fail(absl::StrFormat("-log-level %s: want debug, info, warn or error",
                                base::Quote(v.log_level)));
  }
  if (v.log_format != "text" && v.log_format != "json") {
    return Fail(absl::StrFormat("-log-format %s: want %s or %s", base::Quote(v.log_format), "text",
                                "json"));
  }
  return base::OkStatus();
}

struct TargetRule {
  std::string_view target;
  std::vector<std::string_view> requires_flags;
  std::vector<std::string_view> forbids;
};

const std::vector<TargetRule>& TargetRules() {
  static const std::vector<TargetRule> rules = {
      {"all", {"config"}, {"queue", "notifier-id", "eventhandler-id"}},
      {"engine", {"config", "queue"}, {"notifier-id", "eventhandler-id"}},
      {"worker",
       {"queue"},
       {"config", "coordination", "heartbeat-ttl", "notify-delivery", "notify-workers",
        "notify-queue", "notifier-id", "eventhandler-execution", "eventhandler-workers",
        "eventhandler-id"}},
      {"ui",
       {"config"},
       {"queue", "command-file", "events-out", "livestatus-listen", "livestatus-socket",
        "livestatus-tcp-commands", "livestatus-log-cache", "heartbeat-ttl", "notify-delivery",
        "notify-workers", "notify-queue", "notifier-id", "eventhandler-execution",
        "eventhandler-workers", "eventhandler-id"}},
      {"sink",
       {"config"},
       {"queue",
        "command-file",
        "events-out",
        "livestatus-listen",
        "livestatus-socket",
        "livestatus-tcp-commands",
        "livestatus-log-cache",
        "snapshot-out",
        "api-token",
        "smtp-host",
        "smtp-port",
        "smtp-user",
        "smtp-pass",
        "smtp-from",
        "telegram-token",
        "incidentio-token",
        "notify-delivery",
        "notify-workers",
        "notify-queue",
        "notifier-id",
        "eventhandler-execution",
        "eventhandler-workers",
        "eventhandler-id"}},
      {"notifier",
       {"config"},
       {"queue", "command-file", "events-out", "snapshot-out", "livestatus-listen",
        "livestatus-socket", "livestatus-tcp-commands", "livestatus-log-cache", "api-token",
        "notify-delivery", "eventhandler-execution", "eventhandler-workers", "eventhandler-id"}},
      {"eventhandler",
       {"config"},
       {"queue", "command-file", "events-out", "snapshot-out", "livestatus-listen",
        "livestatus-socket", "livestatus-tcp-commands", "livestatus-log-cache", "api-token",
        "notify-delivery", "notify-workers", "notify-queue", "notifier-id",
        "eventhandler-execution"}},
  };
  return rules;
}

std::string IntUnlessDefault(int value, int def) {
  return value == def ? std::string() : absl::StrCat(value);
}

// The text the target rules test: empty when the flag is at its default.
std::string FlagValue(std::string_view name, const Config& c, const HostnameFunc& hostname) {
  if (name == "config") return c.config_path;
  if (name == "queue") return c.queue_url;
  if (name == "command-file") return c.command_file;
  if (name == "events-out") return c.events_out;
  if (name == "snapshot-out") return c.snapshot_out;
  if (name == "api-token") return c.api_token;
  if (name == "smtp-host") return c.smtp_host;
  if (name == "smtp-user") return c.smtp_user;
  if (name == "smtp-pass") return c.smtp_pass;
  if (name == "smtp-from") return c.smtp_from;
  if (name == "telegram-token") return c.telegram_token;
  if (name == "incidentio-token") return c.incidentio_token;
  if (name == "livestatus-listen") return c.livestatus_listen;
  if (name == "livestatus-socket") return c.livestatus_socket;
  if (name == "livestatus-tcp-commands") return c.livestatus_tcp_commands ? "true" : "";
  if (name == "coordination") return c.coordination == "memory" ? "" : c.coordination;
  if (name == "notify-delivery") return c.notify_delivery == "embedded" ? "" : c.notify_delivery;
  if (name == "eventhandler-execution") {
    return c.eventhandler_execution == "embedded" ? "" : c.eventhandler_execution;
  }
  if (name == "heartbeat-ttl") {
    return c.heartbeat_ttl == kDefaultHeartbeatTTL ? "" : base::FormatDuration(c.heartbeat_ttl);
  }
  if (name == "smtp-port") return IntUnlessDefault(c.smtp_port, kDefaultSMTPPort);
  if (name == "notify-workers") return IntUnlessDefault(c.notify_workers, kDefaultShardWorkers);
  if (name == "eventhandler-workers") {
    return IntUnlessDefault(c.eventhandler_workers, kDefaultShardWorkers);
  }
  if (name == "notify-queue") return IntUnlessDefault(c.notify_queue_size, kDefaultNotifyQueue);
  if (name == "livestatus-log-cache") {
    return IntUnlessDefault(c.livestatus_log_cache, kDefaultLivestatusLogCache);
  }
  if (name == "notifier-id") return c.notifier_id == hostname() ? "" : c.notifier_id;
  if (name == "eventhandler-id") return c.eventhandler_id == hostname() ? "" : c.eventhandler_id;
  return "";
}

base::Status ValidateTarget(std::string_view target, const Config& c,
                            const HostnameFunc& hostname) {
  for (const TargetRule& rule : TargetRules()) {
    if (rule.target != target) continue;
    for (std::string_view name : rule.requires_flags) {
      // The aggregator takes its document from -realms-config instead.
      if (name == "config" && !c.realms_config.empty()) continue;
      if (!FlagValue(name, c, hostname).empty()) continue;
      if (name == "config") return Fail("-config is required");
      return Fail(
          absl::StrCat("-target ", base::ToAbsl(target), " requires -", base::ToAbsl(name)));
    }
    for (std::string_view name : rule.forbids) {
      if (FlagValue(name, c, hostname).empty()) continue;
      if (name == "queue") return Fail("-queue is only meaningful with -target engine or worker");
      return Fail(
          absl::StrCat("-target ", base::ToAbsl(target), " takes no -", base::ToAbsl(name)));
    }
  }
  return base::OkStatus();
}

// The trimmed, non-empty items of a comma-separated text.
std::vector<std::string> SplitNames(std::string_view text) {
  std::vector<std::string> names;
  for (absl::string_view piece : absl::StrSplit(base::ToAbsl(text), ',')) {
    std::string_view name = base::TrimSpace(base::FromAbsl(piece));
    if (!name.empty()) names.emplace_back(name);
  }
  return names;
}

Target ToTarget(std::string_view name) {
  for (size_t i = 0; i < kTargetNames.size(); ++i) {
    if (kTargetNames[i] == name) return static_cast<Target>(i);
  }
  return Target::kAll;
}

}  // namespace

std::string_view TargetName(Target target) { return kTargetNames[static_cast<size_t>(target)]; }

std::string_view CommitName(Commit commit) { return commit == Commit::kSync ? "sync" : "batched"; }

std::string_view LogFormatName(LogFormat format) {
  return format == LogFormat::kJSON ? "json" : "text";
}

std::optional<std::string> OSEnvironment::Lookup(std::string_view name) const {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string OSHostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0 || buf[0] == '\0') return "orvel";
  return buf;
}

base::Result<Config> NewConfig(std::span<const std::string> args, const Environment& env,
                               const HostnameFunc& hostname) {
  Values v;
  base::flag::FlagSet fs("orvel");
  Register(fs, v, hostname);
  ORVEL_RETURN_IF_ERROR(ApplyEnv(fs, env));
  v.secrets.reading_args = true;
  if (base::Status st = fs.Parse(args); !st.ok()) return base::Wrap(st.error(), "appconfig");
  ORVEL_RETURN_IF_ERROR(ReadSecrets(v, env));
  ORVEL_RETURN_IF_ERROR(CheckValues(v));
  ORVEL_RETURN_IF_ERROR(ValidateTarget(v.target, v.c, hostname));

  Config c = std::move(v.c);
  c.zones = SplitNames(v.zones);
  if (c.zones.empty()) return Fail("-zones must name at least one zone");
  c.sinks_select = SplitNames(v.sinks);
  c.target = ToTarget(v.target);
  c.commit = v.commit == "sync" ? Commit::kSync : Commit::kBatched;
  c.log_format = v.log_format == "json" ? LogFormat::kJSON : LogFormat::kText;
  c.log_level = *base::log::ParseLevel(v.log_level);
  for (size_t i = 0; i < kSecrets.size(); ++i) {
    if (v.secrets.on_command_line[i] && !(c.*kSecrets[i].field).empty()) {
      c.secrets_on_command_line.emplace_back(kSecrets[i].name);
    }
  }
  if (c.nats_outage_limit == absl::ZeroDuration()) {
    c.nats_outage_limit = c.heartbeat_ttl * kOutageLimitFactor;
  }
  return c;
}

// The sinks' secrets live in the configuration or the environment, not in
// flags, so the flag list alone would not tell where they come from.
constexpr char kSinkCredentials[] = R"(
Credentials of the configured sinks (none of them is a flag):
  archive (s3://)    the URL's user information, s3://KEYID:SECRET@bucket/...; without it the
                     environment's AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and, when set,
                     AWS_SESSION_TOKEN
  clickhouse         the URL's user information, clickhouse://user:password@host:9000/db
  http, otlp         the sink's headers, such as Authorization
)";

base::Status Usage(base::Writer& out, const HostnameFunc& hostname) {
  Values v;
  base::flag::FlagSet fs("orvel");
  Register(fs, v, hostname);
  std::string text = absl::StrCat("Usage of ", fs.name(), ":\n");
  if (base::Status st = out.Write(text); !st.ok())
    return base::Wrap(st.error(), "appconfig: usage");
  for (const base::flag::Flag* f : fs.Sorted()) {
    text = absl::StrFormat("  -%s  (env %s)  (default %s)\n    \t%s\n", f->name,
                           EnvVarName(f->name), base::Quote(f->default_text), f->usage);
    if (base::Status st = out.Write(text); !st.ok()) {
      return base::Wrap(st.error(), "appconfig: usage");
    }
  }
  if (base::Status st = out.Write(kSinkCredentials); !st.ok()) {
    return base::Wrap(st.error(), "appconfig: usage");
  }
  return base::OkStatus();
}

}  // namespace orvel::appconfig
