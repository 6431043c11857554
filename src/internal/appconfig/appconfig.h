#pragma once
// The process settings: one validated Config made from the arguments and the
// environment, once, on the main thread before any other thread starts, and
// then handed by copy to the role that runs.
//
//   ORVEL_ASSIGN_OR_RETURN(appconfig::Config cfg,
//                          appconfig::NewConfig(args, appconfig::OSEnvironment()));
//
// Every flag "-name" may also come from the variable ORVEL_NAME ("-" turned
// into "_"); the command line wins over the variable. Each secret flag
// (-api-token, -incidentio-token, -session-secret, -smtp-pass,
// -telegram-token) has a -NAME-file form that reads the secret from a file
// (ORVEL_NAME_FILE in the environment), and without either form the file
// NAME in $CREDENTIALS_DIRECTORY (systemd's LoadCredential=) when present.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "base/error.h"
#include "base/flag.h"
#include "base/io.h"
#include "base/log.h"
#include "base/result.h"
#include "eventlog/log.h"

namespace orvel::appconfig {

// What NewConfig's error wraps when the arguments ask for help (-h, -help,
// with one or two dashes).
inline const base::Error kErrHelp = base::flag::kErrHelp;

// The process role.
enum class Target { kAll, kEngine, kWorker, kUI, kSink, kNotifier, kEventHandler };
// "all", "engine", "worker", "ui", "sink", "notifier", "eventhandler".
std::string_view TargetName(Target target);

// How decisions reach the event log.
enum class Commit { kSync, kBatched };
// "sync", "batched".
std::string_view CommitName(Commit commit);

enum class LogFormat { kText, kJSON };
// "text", "json".
std::string_view LogFormatName(LogFormat format);

// One field per flag, in the flags' order; the four retention flags fill
// the members of `retention`.
struct Config {
  std::string config_path;                               // -config
  std::string auth_config;                               // -auth-config
  std::string realms_config;                             // -realms-config
  std::string listen_addr;                               // -listen
  std::string events_out;                                // -events-out
  std::string snapshot_out;                              // -snapshot-out
  std::string eventlog_url;                              // -eventlog
  std::string eventlog_codec;                            // -eventlog-codec
  int eventlog_memory_mib = 0;                           // -eventlog-memory-mib
  std::string audit_url;                                 // -audit
  absl::Duration audit_retention;                        // -audit-retention
  std::vector<std::string> sinks_select;                 // -sinks; empty runs every sink
  std::string command_file;                              // -command-file
  std::string api_token;                                 // -api-token
  bool read_only = false;                                // -read-only
  bool pprof = false;                                    // -pprof
  std::string session_secret;                            // -session-secret
  bool retain = false;                                   // -retain
  eventlog::Retention retention;                         // -eventlog-retain-*
  int global_concurrency = 0;                            // -global-concurrency
  int host_concurrency = 0;                              // -host-concurrency
  base::log::Level log_level = base::log::Level::kInfo;  // -log-level
  LogFormat log_format = LogFormat::kText;               // -log-format
  absl::Duration compaction_interval;                    // -compaction-interval
  absl::Duration ui_shutdown_timeout;                    // -ui-shutdown-timeout
  absl::Duration shutdown_drain_timeout;                 // -shutdown-drain-timeout
  int notify_workers = 0;                                // -notify-workers
  int notify_queue_size = 0;                             // -notify-queue
  std::string notify_delivery;                           // -notify-delivery
  std::string notifier_id;                               // -notifier-id
  std::string eventhandler_execution;                    // -eventhandler-execution
  int eventhandler_workers = 0;                          // -eventhandler-workers
  std::string eventhandler_id;                           // -eventhandler-id
  std::string smtp_host;                                 // -smtp-host
  int smtp_port = 0;                                     // -smtp-port
  std::string smtp_user;                                 // -smtp-user
  std::string smtp_pass;                                 // -smtp-pass
  std::string smtp_from;                                 // -smtp-from
  std::string telegram_token;                            // -telegram-token
  std::string incidentio_token;                          // -incidentio-token
  std::string livestatus_listen;                         // -livestatus-listen
  std::string livestatus_socket;                         // -livestatus-socket
  bool livestatus_tcp_commands = false;                  // -livestatus-tcp-commands
  int livestatus_log_cache = 0;                          // -livestatus-log-cache
  Target target = Target::kAll;                          // -target
  std::string queue_url;                                 // -queue
  std::vector<std::string> zones;                        // -zones; never empty
  std::string engine_id;                                 // -engine-id
  std::string sink_id;                                   // -sink-id
  std::string coordination;                              // -coordination
  absl::Duration heartbeat_ttl;                          // -heartbeat-ttl
  int nats_replicas = 1;                                 // -nats-replicas
  // -nats-outage-limit; 0 on the command line gives heartbeat_ttl times
  // kOutageLimitFactor, which NewConfig puts here.
  absl::Duration nats_outage_limit;
  std::string config_profile;        // -config-profile
  Commit commit = Commit::kBatched;  // -commit
  int commit_batch = 0;              // -commit-batch
  absl::Duration commit_linger;      // -commit-linger
  // The secret flags given a value as arguments, by name ("api-token"),
  // where every local user can read them: the caller warns about each.
  std::vector<std::string> secrets_on_command_line;
};

// -nats-outage-limit at 0 is -heartbeat-ttl times this: an engine that
// could not heartbeat for a whole TTL has lost its objects to the others,
// so what it would still hold past that is no longer its to commit.
inline constexpr int kOutageLimitFactor = 1;

// Where variables come from.
class Environment {
 public:
  virtual ~Environment() = default;
  // The variable's value, also when empty, or nullopt when it is not set.
  virtual std::optional<std::string> Lookup(std::string_view name) const = 0;
};

// The process environment.
class OSEnvironment final : public Environment {
 public:
  std::optional<std::string> Lookup(std::string_view name) const override;
};

// The machine's host name, the default of -engine-id, -sink-id, -notifier-id
// and -eventhandler-id.
using HostnameFunc = std::function<std::string()>;
// gethostname, or "orvel" when it cannot be read.
std::string OSHostname();

// The settings from args (the arguments after the program's name) and env.
// Variables are applied first in ascending order of the flag names, then
// the command line over them; then single values, combinations, the rule of
// the chosen target, and the zone and sink lists are checked. The first
// failure is the error, for example
//   appconfig: -config is required
//   appconfig: -notify-workers "x" (from ORVEL_NOTIFY_WORKERS): parse error
//   appconfig: flag provided but not defined: -nope
//   appconfig: -api-token and -api-token-file are both set
//   appconfig: -api-token-file "/etc/t": mode 0644 lets group or others
//   read the secret; make it readable by its owner only (chmod 600)
// A secret file holds one line (its final line feed is dropped); an empty
// file, a second line or a file that is not regular is refused.
// base::Is(err, kErrHelp) for a help request. A bad variable is reported
// even when the command line asks for help.
base::Result<Config> NewConfig(std::span<const std::string> args, const Environment& env,
                               const HostnameFunc& hostname = OSHostname);

// Writes "Usage of orvel:" and one entry per flag in ascending name order,
// with its variable, its built-in default and its usage text, then where
// the configured sinks take their credentials from. Stops at the first
// failed write: "appconfig: usage: <cause>".
base::Status Usage(base::Writer& out, const HostnameFunc& hostname = OSHostname);

}  // namespace orvel::appconfig
