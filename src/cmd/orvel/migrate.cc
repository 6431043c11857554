/*
 * Builds each ClickHouse sink in the configuration, has the schemas applied and closes the sinks
 * again. RunMigrate parses the flags, loads the configuration through LoadConfig and hands plain
 * schema pointers to EnsureSinkSchemas, while its map of built sinks keeps their targets alive.
 * Bad flags or a bad configuration end the run at once. From then on a sink's failure is collected
 * and the others go on, and the result joins all that was collected.
 */
#include "cmd/orvel/migrate.h"

#include <malloc.h>

#include <algorithm>
#include <map>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/flag.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "cmd/orvel/clickhouse_sinks.h"
#include "cmd/orvel/usage.h"

namespace orvel::cmd {
namespace {

namespace chs = sink::clickhouse;

// Sends each log record to a Writer.
class WriterSink final : public base::log::Sink {
 public:
  explicit WriterSink(base::Writer& out) : out_(out) {}
  // The lock keeps records from concurrent callers apart. A failed write is dropped, so a broken
  // output does not fail the migration.
  void Write(std::string_view record) override {
    base::MutexLock lock(mu_);
    out_.Write(record).IgnoreError();
  }

 private:
  base::Mutex mu_;
  // Borrowed: the writer must outlive every logger that shares this sink.
  base::Writer& out_;
};

// One built sink: what to close, and how to apply its schema.
struct Built {
  std::unique_ptr<chs::Sink> metrics;
  std::unique_ptr<chs::Events> events;
  // Made from whichever of the two sinks is set. Being declared last, it is destroyed before that
  // sink.
  std::unique_ptr<SchemaEnsurer> schema;
};

}  // namespace

base::Result<std::shared_ptr<const config::Config>> LoadConfig(const std::string& path,
                                                               std::string_view profile,
                                                               const base::log::Logger& logger) {
  logger.Debug("loading config", {{"path", path}});
  const std::string paths[] = {path};
  ORVEL_ASSIGN_OR_RETURN(std::shared_ptr<const config::Config> cfg,
                         config::NewConfig(profile, paths));
#ifdef __GLIBC__
  // The evaluator's working memory is free once the configuration is built:
  // hand its pages back instead of keeping them for the life of the process.
  ::malloc_trim(0);
#endif
  logger.Info("config loaded", {{"hosts", cfg->hosts.size()},
                                {"services", cfg->services.size()},
                                {"checks", cfg->specs.size()}});
  return cfg;
}

base::Status RunMigrate(std::span<const std::string> args, base::Writer& out, bool color) {
  base::flag::FlagSet fs("migrate");
  std::string config_path, profile;
  fs.String(&config_path, "config", "",
            "the CUE configuration: one `file`, or a folder whose .cue files load together");
  fs.String(&profile, "config-profile", "full",
            "schema profile: full, or demo (refuses command execution and filesystem surfaces)");
  ORVEL_RETURN_IF_ERROR(ParseFlags("migrate", fs, args));
  if (config_path.empty()) return base::Error("migrate: -config is required");

  const base::log::Logger logger = base::log::NewLogger(
      std::make_shared<WriterSink>(out), {.format = base::log::Format::kText, .color = color});
  ORVEL_ASSIGN_OR_RETURN(std::shared_ptr<const config::Config> cfg,
                         LoadConfig(config_path, profile, logger));

  std::vector<std::string> names;
  for (const auto& [name, spec] : cfg->sinks) names.push_back(name);
  // Sorting makes the order of building, and so of the build errors, the same on every run.
  std::sort(names.begin(), names.end());

  std::vector<base::Status> failed;
  std::map<std::string, Built> built;
  std::map<std::string, SchemaEnsurer*> schemas;
  for (const std::string& name : names) {
    const config::SinkSpec& settings = cfg->sinks.at(name);
    const auto* ch = std::get_if<config::ClickHouseSinkSpec>(&settings);
    if (ch == nullptr) {
      logger.Info("no schema to apply", {{"sink", name}, {"kind", config::SinkKind(settings)}});
      continue;
    }
    Built b;
    base::Status st;
    // Any input other than "events" is built as a metrics sink.
    if (ch->common.input == "events") {
      auto s = NewClickHouseEventsSink(base::Context(), *ch, logger);
      if (s.ok()) {
        b.events = std::move(s).value();
        b.schema = std::make_unique<SchemaOf<chs::Events>>(*b.events);
      } else {
        st = s.error();
      }
    } else {
      auto s = NewClickHouseSink(base::Context(), *ch, logger);
      if (s.ok()) {
        b.metrics = std::move(s).value();
        b.schema = std::make_unique<SchemaOf<chs::Sink>>(*b.metrics);
      } else {
        st = s.error();
      }
    }
    if (!st.ok()) {
      failed.push_back(base::Wrap(st, absl::StrFormat("sink %s", base::Quote(name))));
      continue;
    }
    // Take the pointer before the move below, which leaves b.schema null. It stays valid
    // afterwards, because moving a unique_ptr does not relocate the object it owns.
    schemas[name] = b.schema.get();
    built[name] = std::move(b);
  }

  // names still holds the sinks that were skipped or could not be built, and those have no entry
  // in schemas. The status is added even when it is OK.
  failed.push_back(EnsureSinkSchemas(base::Context(), names, schemas, logger));

  for (auto& [name, b] : built) {
    // Closing waits until the schemas are applied, since that work goes through these sinks. Only
    // sinks that were built are in the map, so when metrics is null, events is set.
    base::Status st = b.metrics ? b.metrics->Close() : b.events->Close();
    if (!st.ok()) failed.push_back(base::Wrap(st, absl::StrFormat("sink %s", base::Quote(name))));
  }
  return base::Join(failed);
}

}  // namespace orvel::cmd
