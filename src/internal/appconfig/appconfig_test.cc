/*
 * Exercises the building of a configuration from command-line flags and environment variables, and
 * the usage text that describes them. Most tests go through Make, which hands an argument list and
 * an in-memory variable map to NewConfig together with a fixed host name, and ErrorText reduces a
 * result to one string so that a refusal is compared whole. Accepted and refused settings are
 * tables of cases; secrets are read from real files in a temporary folder, and StringWriter
 * collects the usage text or fails at a chosen write. Since messages are compared word for word,
 * rewording an error in the configuration code means editing the tables here as well.
 */
#include "internal/appconfig/appconfig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/file.h"
#include "testutil/paths.h"
#include "testutil/testutil.h"

namespace {

namespace appconfig = orvel::appconfig;
namespace base = orvel::base;
using ::testing::ElementsAre;

constexpr const char* kHost = "testhost";
// Passed as a function to both NewConfig and Usage, so neither the default identities nor the
// usage text depend on the machine that runs the tests.
std::string TestHostname() { return kHost; }

class MapEnvironment final : public appconfig::Environment {
 public:
  MapEnvironment(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {}  // NOLINT
  // Keeps a missing variable apart from an empty one: a missing name gives nullopt, while a
  // variable set to "" gives an empty string. Cases on both sides rest on this, such as
  // ORVEL_LISTEN="" accepted as empty text and ORVEL_RETAIN="" refused with a parse error.
  std::optional<std::string> Lookup(std::string_view name) const override {
    // The map is keyed by std::string with the default ordering, which can't be searched by
    // string_view, hence the copy of the name.
    auto it = vars_.find(std::string(name));
    if (it == vars_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, std::string> vars_;
};

// The arguments are flags alone, with no program name in front. The MapEnvironment is a temporary
// that lives until the end of the full expression, so it outlasts the NewConfig call that looks
// names up in it.
base::Result<appconfig::Config> Make(std::vector<std::string> args,
                                     std::map<std::string, std::string> env = {}) {
  return appconfig::NewConfig(args, MapEnvironment(std::move(env)), TestHostname);
}

// A success gives a fixed marker, so a row that is wrongly accepted fails as an ordinary text
// mismatch and error() is not called on an OK result.
std::string ErrorText(const base::Result<appconfig::Config>& r) {
  return r.ok() ? "<no error>" : r.error().Text();
}

// Passes -config and nothing else, because an empty command line is refused with "-config is
// required". The environment map is empty, so the other values checked here are the built-in
// defaults.
TEST(NewConfig, DefaultsOfEveryKind) {
  ORVEL_ASSERT_OK_AND_ASSIGN(appconfig::Config c, Make({"-config", "c.cue"}));
  EXPECT_EQ(c.config_path, "c.cue");
  EXPECT_EQ(c.listen_addr, "127.0.0.1:8080");
  EXPECT_EQ(c.eventlog_url, "memory");
  EXPECT_EQ(c.eventlog_memory_mib, 256);
  // 2160 hours are 90 days; the 168 hours expected below for executed checks are 7 days.
  EXPECT_EQ(c.audit_retention, absl::Hours(2160));
  EXPECT_TRUE(c.sinks_select.empty());
  EXPECT_EQ(c.retention.check_executed, absl::Hours(168));
  EXPECT_EQ(c.retention.state_changed, absl::ZeroDuration());
  EXPECT_EQ(c.global_concurrency, 0);
  EXPECT_EQ(c.host_concurrency, 4);
  EXPECT_EQ(c.log_level, base::log::Level::kInfo);
  EXPECT_EQ(c.log_format, appconfig::LogFormat::kText);
  EXPECT_EQ(c.shutdown_drain_timeout, absl::Seconds(10));
  // The four identities fall back to what the host name function returned, not to an empty text.
  EXPECT_EQ(c.notifier_id, kHost);
  EXPECT_EQ(c.eventhandler_id, kHost);
  EXPECT_EQ(c.engine_id, kHost);
  EXPECT_EQ(c.sink_id, kHost);
  EXPECT_EQ(c.smtp_port, 25);
  EXPECT_EQ(c.livestatus_log_cache, 500000);
  EXPECT_EQ(c.target, appconfig::Target::kAll);
  EXPECT_THAT(c.zones, ElementsAre("default"));
  EXPECT_EQ(c.commit, appconfig::Commit::kBatched);
  EXPECT_EQ(c.commit_batch, 512);
  EXPECT_EQ(c.commit_linger, absl::Milliseconds(2));
}

// Cases that succeed, each with the fields it is about.
TEST(NewConfig, AcceptedSettings) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    // Receives the finished configuration and checks just the fields its case is about, so a
    // changed default elsewhere doesn't break the row.
    std::function<void(const appconfig::Config&)> check;
  };
  using appconfig::Config;
  using appconfig::Target;
  // The row with forbidden flags at their default values shows that a target's ban looks at the
  // value and not at the flag's presence: -notify-workers 4 passes for ui here, while 5 is refused
  // in RefusedSettings.
  const Case cases[] = {
      {"an empty variable sets the empty text",
       {"-config", "c"},
       {{"ORVEL_LISTEN", ""}},
       [](const Config& c) { EXPECT_EQ(c.listen_addr, ""); }},
      {"the command line wins over the variable",
       {"-target", "engine", "-config", "c", "-queue", "memory"},
       {{"ORVEL_TARGET", "worker"}},
       [](const Config& c) { EXPECT_EQ(c.target, Target::kEngine); }},
      {"the variable alone chooses",
       {},
       {{"ORVEL_TARGET", "worker"}, {"ORVEL_QUEUE", "memory"}},
       [](const Config& c) { EXPECT_EQ(c.target, Target::kWorker); }},
      {"a forbidden flag at its default value",
       {"-target", "ui", "-config", "c", "-notify-workers", "4", "-livestatus-log-cache", "500000",
        "-heartbeat-ttl", "10s", "-notify-delivery", "embedded"},
       {},
       [](const Config& c) { EXPECT_EQ(c.target, Target::kUI); }},
      {"coordination memory for a worker",
       {"-target", "worker", "-queue", "memory", "-coordination", "memory"},
       {},
       [](const Config& c) { EXPECT_EQ(c.coordination, "memory"); }},
      {"sinks list trimmed and without empty items",
       {"-config", "c", "-sinks", "a,, b "},
       {},
       [](const Config& c) { EXPECT_THAT(c.sinks_select, ElementsAre("a", "b")); }},
      {"zones list",
       {"-target", "worker", "-queue", "memory", "-zones", " eu ,us,"},
       {},
       [](const Config& c) { EXPECT_THAT(c.zones, ElementsAre("eu", "us")); }},
      {"realms-config alone needs no -config",
       {"-realms-config", "r.cue"},
       {},
       [](const Config& c) {
         // With the target left at all, -realms-config takes the place of the otherwise required
         // -config.
         EXPECT_EQ(c.realms_config, "r.cue");
         EXPECT_EQ(c.target, Target::kAll);
       }},
      {"arguments after the first non-flag are ignored",
       {"-config", "c", "version", "-nope", "-target", "bad"},
       {},
       [](const Config& c) { EXPECT_EQ(c.target, Target::kAll); }},
      {"integers are decimal, a leading zero included",
       {"-config", "c", "-host-concurrency", "010"},
       {{"ORVEL_GLOBAL_CONCURRENCY", "+08"}},
       [](const Config& c) {
         // Read as octal, "010" would give 8 and "+08" would not parse at all; the expected 10 and
         // 8 pin base ten and an accepted plus sign.
         EXPECT_EQ(c.host_concurrency, 10);
         EXPECT_EQ(c.global_concurrency, 8);
       }},
      {"every kind from the environment",
       {},
       {{"ORVEL_CONFIG", "c"},
        {"ORVEL_READ_ONLY", "1"},
        {"ORVEL_EVENTLOG_RETAIN_STATE_CHANGED", "1h30m"},
        {"ORVEL_LOG_LEVEL", "debug"},
        {"ORVEL_LOG_FORMAT", "json"},
        {"ORVEL_COMMIT", "sync"},
        {"ORVEL_COMMIT_LINGER", "0"},
        {"ORVEL_EVENTLOG_MEMORY_MIB", "0"}},
       [](const Config& c) {
         EXPECT_TRUE(c.read_only);
         // Zero is the lowest accepted value; -1 for the same variable is refused in the other
         // table.
         EXPECT_EQ(c.eventlog_memory_mib, 0);
         // Durations may combine units: 1h30m is 60 + 30 = 90 minutes.
         EXPECT_EQ(c.retention.state_changed, absl::Minutes(90));
         EXPECT_EQ(c.log_level, base::log::Level::kDebug);
         EXPECT_EQ(c.log_format, appconfig::LogFormat::kJSON);
         EXPECT_EQ(c.commit, appconfig::Commit::kSync);
         // A bare "0" is a valid duration although it has no unit, whereas a bare "5" is a parse
         // error in RefusedSettings.
         EXPECT_EQ(c.commit_linger, absl::ZeroDuration());
       }},
      {"a session secret of 32 bytes",
       {"-config", "c", "-auth-config", "a.cue", "-session-secret", std::string(32, 's')},
       {},
       [](const Config& c) { EXPECT_EQ(c.session_secret.size(), 32u); }},
  };
  for (const Case& c : cases) {
    // Names the case in failures raised inside its check lambda, which knows nothing of the table
    // row it belongs to.
    SCOPED_TRACE(c.name);
    ORVEL_ASSERT_OK_AND_ASSIGN(appconfig::Config cfg, Make(c.args, c.env));
    c.check(cfg);
  }
}

// Each row must be refused with exactly the given text. Where a row breaks two rules, the text
// also pins which check reports first, so moving a check in the configuration code can fail rows
// whose own rule hasn't changed.
TEST(NewConfig, RefusedSettings) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    // The whole message, "appconfig: " prefix included. A value that came from a variable is
    // reported under its flag name with the variable in brackets.
    std::string want;
  };
  const std::string q = "-queue";
  // Limits are tested from just outside: 31 bytes of session secret are refused where
  // AcceptedSettings takes 32, and 0 and 6 replicas lie on either side of the range 1 to 5. For
  // precedence, -target engine alone lacks both -config and -queue, and the complaint about
  // -config wins.
  const Case cases[] = {
      {{}, {}, "appconfig: -config is required"},
      {{"-config", "c"},
       {{"ORVEL_NOTIFY_WORKERS", ""}},
       "appconfig: -notify-workers \"\" (from ORVEL_NOTIFY_WORKERS): parse error"},
      {{"-config", "c"},
       {{"ORVEL_RETAIN", ""}},
       "appconfig: -retain \"\" (from ORVEL_RETAIN): parse error"},
      {{"-config", "c"},
       {{"ORVEL_SMTP_PORT", "0x19"}},
       "appconfig: -smtp-port \"0x19\" (from ORVEL_SMTP_PORT): parse error"},
      {{"-config", "c"},
       {{"ORVEL_SMTP_PORT", "99999999999"}},
       "appconfig: -smtp-port \"99999999999\" (from ORVEL_SMTP_PORT): value out of range"},
      // Variables are read in ascending flag-name order; the first bad one counts.
      {{"-config", "c"},
       {{"ORVEL_SMTP_PORT", "x"}, {"ORVEL_COMMIT_BATCH", "y"}},
       "appconfig: -commit-batch \"y\" (from ORVEL_COMMIT_BATCH): parse error"},
      // A bad variable wins over a help request.
      {{"-h"},
       {{"ORVEL_HEARTBEAT_TTL", "5"}},
       "appconfig: -heartbeat-ttl \"5\" (from ORVEL_HEARTBEAT_TTL): parse error"},
      {{"-nope"}, {}, "appconfig: flag provided but not defined: -nope"},
      {{"-config"}, {}, "appconfig: flag needs an argument: -config"},
      {{"-target", "Worker"},
       {},
       "appconfig: -target \"Worker\": want all, engine, worker, ui, sink, notifier or "
       "eventhandler"},
      {{"-config", "c", "-notify-workers", "0"},
       {},
       "appconfig: -notify-workers must be positive, got 0"},
      {{"-config", "c", "-livestatus-log-cache", "-1"},
       {},
       "appconfig: -livestatus-log-cache must be positive, got -1"},
      {{"-config", "c"},
       {{"ORVEL_EVENTLOG_MEMORY_MIB", "-1"}},
       "appconfig: -eventlog-memory-mib must not be negative, got -1"},
      {{"-config", "c", "-notify-queue", "0"},
       {},
       "appconfig: -notify-queue must be positive, got 0"},
      {{"-config", "c", "-notify-delivery", "remote"},
       {},
       "appconfig: -notify-delivery \"remote\": want embedded or external"},
      {{"-config", "c", "-eventhandler-execution", ""},
       {},
       "appconfig: -eventhandler-execution \"\": want embedded or external"},
      {{"-config", "c", "-eventhandler-workers", "0"},
       {},
       "appconfig: -eventhandler-workers must be positive, got 0"},
      // The read-only checks come before the identity checks.
      {{"-config", "c", "-read-only", "-api-token", "t", "-auth-config", "a"},
       {},
       "appconfig: -read-only and -api-token are both set: the token only authorizes commands, "
       "which -read-only removes"},
      {{"-config", "c", "-read-only", "-command-file", "/run/cmd"},
       {},
       "appconfig: -read-only and -command-file are both set: the FIFO is a write surface"},
      {{"-config", "c", "-read-only", "-target", "eventhandler"},
       {},
       "appconfig: -read-only and -target eventhandler are both set: the handler role exists to "
       "run commands"},
      {{"-config", "c", "-auth-config", "a"},
       {},
       "appconfig: -auth-config is set but -session-secret is empty"},
      {{"-config", "c", "-auth-config", "a", "-session-secret", "s", "-api-token", "t"},
       {},
       "appconfig: -auth-config and -api-token are both set: -session-secret and -api-token are "
       "two auth models, only one may be configured at once"},
      {{"-config", "c", "-auth-config", "a", "-session-secret", std::string(31, 's')},
       {},
       "appconfig: -session-secret must be at least 32 bytes, got 31"},
      {{"-config", "c", "-config-profile", "Demo"},
       {},
       "appconfig: -config-profile \"Demo\": want full or demo"},
      {{"-config", "c", "-commit", "async"},
       {},
       "appconfig: -commit \"async\": want sync or batched"},
      {{"-config", "c", "-commit-batch", "0"}, {}, "appconfig: -commit-batch must be at least 1"},
      {{"-config", "c", "-commit-linger", "-1ms"},
       {},
       "appconfig: -commit-linger must not be negative"},
      {{"-config", "c", "-nats-replicas", "0"},
       {},
       "appconfig: -nats-replicas must be from 1 to 5, got 0"},
      {{"-config", "c", "-nats-replicas", "6"},
       {},
       "appconfig: -nats-replicas must be from 1 to 5, got 6"},
      {{"-config", "c", "-nats-outage-limit", "-1s"},
       {},
       "appconfig: -nats-outage-limit must not be negative"},
      {{"-config", "c", "-log-level", "INFO"},
       {},
       "appconfig: -log-level \"INFO\": want debug, info, warn or error"},
      {{"-config", "c", "-log-format", "logfmt"},
       {},
       "appconfig: -log-format \"logfmt\": want text or json"},
      // Target rules: requires in order, then forbids in order.
      {{"-target", "worker"}, {}, "appconfig: -target worker requires -queue"},
      {{"-target", "engine"}, {}, "appconfig: -config is required"},
      {{"-target", "engine", "-config", "c"}, {}, "appconfig: -target engine requires -queue"},
      {{"-config", "c", "-queue", "memory"},
       {},
       "appconfig: -queue is only meaningful with -target engine or worker"},
      {{"-target", "ui", "-config", "c", "-notify-workers", "5"},
       {},
       "appconfig: -target ui takes no -notify-workers"},
      {{"-target", "worker", "-queue", "memory", "-config", "c", "-coordination", "nats://x"},
       {},
       "appconfig: -target worker takes no -config"},
      {{"-target", "worker", "-queue", "memory", "-heartbeat-ttl", "11s"},
       {},
       "appconfig: -target worker takes no -heartbeat-ttl"},
      {{"-target", "sink", "-config", "c", "-smtp-port", "2525"},
       {},
       "appconfig: -target sink takes no -smtp-port"},
      {{"-config", "c", "-notifier-id", "n1"}, {}, "appconfig: -target all takes no -notifier-id"},
      {{"-target", "notifier", "-config", "c", "-eventhandler-id", "e"},
       {},
       "appconfig: -target notifier takes no -eventhandler-id"},
      {{"-target", "ui", "-config", "c", "-livestatus-tcp-commands"},
       {},
       "appconfig: -target ui takes no -livestatus-tcp-commands"},
      {{"-target", "sink", "-config", "c", "-livestatus-tcp-commands"},
       {},
       "appconfig: -target sink takes no -livestatus-tcp-commands"},
      {{"-target", "notifier", "-config", "c", "-livestatus-tcp-commands"},
       {},
       "appconfig: -target notifier takes no -livestatus-tcp-commands"},
      {{"-target", "eventhandler", "-config", "c"},
       {{"ORVEL_LIVESTATUS_TCP_COMMANDS", "true"}},
       "appconfig: -target eventhandler takes no -livestatus-tcp-commands"},
  };
  for (const Case& c : cases) {
    // The rows have no names, so the arguments identify them. Rows that differ only in their
    // variables print the same trace, and the expected text then tells them apart.
    SCOPED_TRACE(testing::PrintToString(c.args));
    // EXPECT and not ASSERT, so one wrong message doesn't hide the results of the rows after it.
    EXPECT_EQ(ErrorText(Make(c.args, c.env)), c.want);
  }
}

// Every target with the flags its rule requires.
const std::vector<std::vector<std::string>>& EveryTarget() {
  // Built on the first call and returned by reference afterwards. The target's name must stay at
  // index 1 of each row, because the test below reads target[1] as its label. The worker row is
  // the one without -config, since that target refuses the flag.
  static const std::vector<std::vector<std::string>> targets = {
      {"-target", "all", "-config", "c"},
      {"-target", "engine", "-config", "c", "-queue", "memory"},
      {"-target", "worker", "-queue", "memory"},
      {"-target", "ui", "-config", "c"},
      {"-target", "sink", "-config", "c"},
      {"-target", "notifier", "-config", "c"},
      {"-target", "eventhandler", "-config", "c"},
  };
  return targets;
}

// Takes the arguments by value and extends the copy, so the shared rows of EveryTarget stay as
// they are from one use to the next.
std::vector<std::string> With(std::vector<std::string> args,
                              std::initializer_list<std::string> more) {
  args.insert(args.end(), more);
  return args;
}

TEST(NewConfig, RulesThatHoldForEveryTarget) {
  for (const std::vector<std::string>& target : EveryTarget()) {
    SCOPED_TRACE(target[1]);
    // The bare row has to pass first; otherwise the refusals expected below could not be put down
    // to the flags added to it.
    ORVEL_EXPECT_OK(Make(target));
    // The machine's own host name reads as the default.
    ORVEL_EXPECT_OK(Make(With(target, {"-notifier-id", kHost, "-eventhandler-id", kHost})));
    // The list " , " splits into two blank items. Both are dropped after trimming, which leaves no
    // zone at all, and that is refused instead of falling back to "default".
    EXPECT_EQ(ErrorText(Make(With(target, {"-zones", " , "}))),
              "appconfig: -zones must name at least one zone");
    std::vector<std::string> realms = With(target, {"-realms-config", "r"});
    // Adds -config only where the row lacks it, which is the worker row. A worker also has a rule
    // of its own against -config, so the text expected below proves that the exclusion of the two
    // flags is checked before the target rules.
    if (std::find(realms.begin(), realms.end(), "-config") == realms.end()) {
      realms = With(realms, {"-config", "c"});
    }
    EXPECT_EQ(ErrorText(Make(realms)),
              "appconfig: -realms-config and -config are mutually exclusive");
  }
}

TEST(NewConfig, HelpIsRecognisedThroughTheWrap) {
  for (const char* arg : {"-h", "--help", "-help"}) {
    SCOPED_TRACE(arg);
    base::Result<appconfig::Config> r = Make({"-config", "c", arg});
    ASSERT_FALSE(r.ok());
    // The help error is recognised by identity even though its text has gained the "appconfig: "
    // prefix, so a caller can tell a help request from a real failure without comparing messages.
    EXPECT_TRUE(base::Is(r.error(), appconfig::kErrHelp));
    EXPECT_EQ(r.error().Text(), "appconfig: flag: help requested");
  }
}

// Collects what is written in memory, and can refuse one chosen write so that a test sees how the
// code under test reacts to a failing output.
class StringWriter final : public base::Writer {
 public:
  // fail_at counts writes from zero. The default of -1 never matches, because the counter starts
  // at 0 and only goes up.
  explicit StringWriter(int fail_at = -1) : fail_at_(fail_at) {}
  base::Status Write(std::string_view data) override {
    // The counter rises on the failing call too: with fail_at 3, calls 0, 1 and 2 succeed, the
    // fourth fails and writes() then gives 4. Only that one call fails, so a caller that carried
    // on would be seen by a higher count.
    if (writes_++ == fail_at_) return base::Error("write: broken pipe");
    text_.append(data);
    return base::OkStatus();
  }
  const std::string& text() const { return text_; }
  int writes() const { return writes_; }

 private:
  int fail_at_;
  int writes_ = 0;
  std::string text_;
};

// Writes a secret file with the given mode and returns its path.
std::string SecretFile(const orvel::testutil::TempDir& dir, const std::string& name,
                       const std::string& text, mode_t mode) {
  const std::string path = dir.Join(name);
  // A function that returns a value can't use the ASSERT macros, so a failed write is recorded and
  // the path is still returned. The chmod after it is not subject to the umask, which leaves the
  // file with exactly the mode the case asked for.
  EXPECT_TRUE(base::WriteFileAtomic(path, text, mode).ok());
  ::chmod(path.c_str(), mode);
  return path;
}

TEST(Secrets, ComeFromFilesTheEnvironmentAndTheCredentialsFolder) {
  orvel::testutil::TempDir dir;
  // One line ending is expected to be stripped from the secret, either "\n" here or "\r\n" in the
  // next file. Modes 0600 and 0400 both pass because neither gives the group or others a right.
  const std::string token = SecretFile(dir, "token", "t0ken\n", 0600);
  const std::string crlf = SecretFile(dir, "crlf", "p4ss\r\n", 0400);
  ::mkdir(dir.Join("creds").c_str(), 0700);
  // A file in the credentials folder is found by the flag's name without its dash.
  SecretFile(dir, "creds/telegram-token", "from-systemd", 0400);
  // This file competes with -api-token-file and must lose; the check for "t0ken" below would fail
  // if the folder were preferred.
  SecretFile(dir, "creds/api-token", "not-this-one", 0400);

  ORVEL_ASSERT_OK_AND_ASSIGN(
      appconfig::Config c,
      Make({"-config", "c.cue", "-api-token-file", token},
           {{"ORVEL_SMTP_PASS_FILE", crlf}, {"CREDENTIALS_DIRECTORY", dir.Join("creds")}}));
  EXPECT_EQ(c.api_token, "t0ken");
  EXPECT_EQ(c.smtp_pass, "p4ss");
  EXPECT_EQ(c.telegram_token, "from-systemd");
  // With no flag, variable or credentials file for it, a secret stays empty and is not an error.
  EXPECT_EQ(c.incidentio_token, "");
  // The list names secrets given directly as flag values. Passing a file's path, as done here,
  // does not put a secret in it.
  EXPECT_TRUE(c.secrets_on_command_line.empty());

  // A value of its own (flag or variable) wins over the credentials folder.
  ORVEL_ASSERT_OK_AND_ASSIGN(
      c, Make({"-config", "c.cue", "-api-token", "direct"},
              {{"ORVEL_TELEGRAM_TOKEN", "env"}, {"CREDENTIALS_DIRECTORY", dir.Join("creds")}}));
  EXPECT_EQ(c.api_token, "direct");
  EXPECT_EQ(c.telegram_token, "env");
  // Only the API token is listed: the Telegram token was also given as a plain value, but through
  // a variable.
  EXPECT_THAT(c.secrets_on_command_line, ElementsAre("api-token"));
}

TEST(Secrets, BadFilesAreRefusedWithTheFileAndItsMode) {
  orvel::testutil::TempDir dir;
  // A file that would be accepted alone, so the "both forms" case can only be refused for the
  // clash of the two flags.
  const std::string good = SecretFile(dir, "good", "s", 0600);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want;
  };
  const std::string open = SecretFile(dir, "open", "s\n", 0644);
  const std::string group = SecretFile(dir, "group", "s\n", 0640);
  // Stripping the line ending from a lone "\n" leaves nothing, which counts as an empty secret.
  const std::string empty = SecretFile(dir, "empty", "\n", 0600);
  // The final "\n" is allowed, but the one between a and b remains and makes the content more than
  // one line.
  const std::string two = SecretFile(dir, "two", "a\nb\n", 0600);
  const Case cases[] = {
      {"readable by others",
       {"-api-token-file", open},
       "appconfig: -api-token-file \"" + open +
           "\": mode 0644 lets group or others read the secret; make it readable by its owner "
           "only (chmod 600)"},
      {"readable by the group",
       {"-smtp-pass-file", group},
       "appconfig: -smtp-pass-file \"" + group +
           "\": mode 0640 lets group or others read the "
           "secret; make it readable by its owner only (chmod 600)"},
      {"empty", {"-api-token-file", empty}, "appconfig: -api-token-file \"" + empty + "\": empty"},
      {"two lines",
       {"-api-token-file", two},
       "appconfig: -api-token-file \"" + two + "\": more than one line"},
      {"missing",
       {"-api-token-file", dir.Join("nope")},
       "appconfig: -api-token-file: open \"" + dir.Join("nope") + "\": no such file or directory"},
      {"a folder",
       {"-api-token-file", dir.path()},
       "appconfig: -api-token-file \"" + dir.path() + "\": not a regular file"},
      {"both forms",
       {"-api-token", "x", "-api-token-file", good},
       "appconfig: -api-token and -api-token-file are both set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-config", "c.cue"};
    // Each case is added after a valid -config, so the refusal for a missing configuration can't
    // stand in for the one under test.
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(ErrorText(Make(args)), c.want);
  }
}

// Compares the text byte for byte, so a changed flag, default or description needs the golden file
// updated with it.
TEST(Usage, MatchesTheGoldenText) {
  StringWriter out;
  ORVEL_ASSERT_OK(appconfig::Usage(out, TestHostname));
  ORVEL_ASSERT_OK_AND_ASSIGN(std::string golden,
                             base::ReadFile(orvel::testutil::TestData("usage.golden")));
  EXPECT_EQ(out.text(), golden);
}

TEST(Usage, IgnoresTheEnvironmentAndStopsAtAFailedWrite) {
  // Changes the variables of the test process itself, since Usage is given no Environment to look
  // names up in. An empty value is used because NewConfig would accept it as the address, so a
  // leak would show as a changed default.
  setenv("ORVEL_LISTEN", "", 1);
  StringWriter out;
  ORVEL_ASSERT_OK(appconfig::Usage(out, TestHostname));
  unsetenv("ORVEL_LISTEN");
  EXPECT_THAT(out.text(), testing::HasSubstr("(env ORVEL_LISTEN)  (default \"127.0.0.1:8080\")"));

  StringWriter failing(3);
  base::Status st = appconfig::Usage(failing, TestHostname);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "appconfig: usage: write: broken pipe");
  // Three writes that succeed plus the refused one make four.
  EXPECT_EQ(failing.writes(), 4) << "no entry is written after the failure";
}

}  // namespace

namespace {

// The outage an engine rides out is the membership TTL unless set: past it
// the engine's objects are the others'.
TEST(NewConfig, TheNATSOutageLimitDefaultsToTheHeartbeatTTL) {
  // The rows cover the TTL's own default of 10s, a TTL of 6s that the limit follows, and an
  // explicit limit of 30s that wins over the same 6s. The first two also show one replica as the
  // default.
  struct Case {
    std::vector<std::string> args;
    absl::Duration want;
    int replicas;
  } cases[] = {
      {{"-config", "c"}, absl::Seconds(10), 1},
      {{"-config", "c", "-heartbeat-ttl", "6s"}, absl::Seconds(6), 1},
      {{"-config", "c", "-heartbeat-ttl", "6s", "-nats-outage-limit", "30s", "-nats-replicas", "3"},
       absl::Seconds(30),
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    base::Result<appconfig::Config> cfg = Make(c.args);
    // Stops here on a refusal, because the lines below reach into the result with ->, and prints
    // the error's text with the failure.
    ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
    EXPECT_EQ(cfg->nats_outage_limit, c.want);
    EXPECT_EQ(cfg->nats_replicas, c.replicas);
  }
}

}  // namespace
