#pragma once
// The harness of the table tests: a registry over a configuration the test
// assembles, a projection fed with real event payloads, a log ring, an
// audit log and a fake clock, and a query helper that answers JSON.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/time/time.h"
#include "audit/log.h"
#include "base/context.h"
#include "base/time.h"
#include "calendar/period.h"
#include "calendar/rule.h"
#include "clock/fake.h"
#include "config/config.h"
#include "config/store.h"
#include "eventlog/event.h"
#include "eventlog/payload.h"
#include "labels/index.h"
#include "labels/selector.h"
#include "labels/set.h"
#include "livestatus/answer.h"
#include "livestatus/fake_io_test.h"
#include "livestatus/log_ring.h"
#include "livestatus/query.h"
#include "livestatus/read_model.h"
#include "livestatus/request.h"
#include "livestatus/tables.h"
#include "projection/table.h"
#include "state/check.h"
#include "state/objects.h"

namespace orvel::livestatus::testing {

// Monday 2026-03-02 12:00:00 UTC.
inline const base::Time kNow = base::Time::FromUnixSeconds(1772452800);
inline constexpr int64_t kNowUnix = 1772452800;
inline const base::Time kStart = base::Time::FromUnixSeconds(1772449200);  // an hour earlier
inline constexpr int64_t kNever = -62135596800;

inline base::Time At(int64_t seconds_from_now) { return kNow + absl::Seconds(seconds_from_now); }

// Three attempts, flap detection on, no check period.
inline state::Check NewCheck() {
  state::Check c;
  c.check_interval = absl::Minutes(1);
  c.retry_interval = absl::Seconds(15);
  c.timeout = absl::Seconds(10);
  c.max_attempts = 3;
  c.flap = state::NewFlapSettings();
  return c;
}

// A period in UTC with one rule.
inline calendar::PeriodPtr NewPeriod(std::string name, std::string_view expr,
                                     std::string_view ranges) {
  base::Result<calendar::Rule> rule = calendar::ParseRule(expr, ranges);
  EXPECT_TRUE(rule.ok()) << rule.error().Text();
  std::vector<calendar::Rule> rules;
  if (rule.ok()) rules.push_back(*rule);
  return calendar::NewPeriod(std::move(name), absl::UTCTimeZone(), std::move(rules));
}

// Open on Mondays 09:00-17:00 (so at kNow), and on Mondays 00:00-06:00
// (closed at kNow, next open the Monday after).
inline const calendar::PeriodPtr& WorkHours() {
  static const calendar::PeriodPtr p = NewPeriod("workhours", "monday", "09:00-17:00");
  return p;
}
inline const calendar::PeriodPtr& Nights() {
  static const calendar::PeriodPtr p = NewPeriod("nights", "monday", "00:00-06:00");
  return p;
}

inline labels::View NewView(std::string name, std::string_view selector,
                            std::string description = "") {
  base::Result<labels::Selector> sel = labels::NewSelector(selector);
  EXPECT_TRUE(sel.ok()) << sel.error().Text();
  return labels::NewView(std::move(name), sel.ok() ? *sel : labels::Selector(),
                         std::move(description));
}

// A configuration assembled piece by piece; Build keeps hosts and services
// in the loader's order and indexes every object's labels.
class ConfigBuilder {
 public:
  ConfigBuilder& Host(std::string name, config::CheckSpec spec,
                      std::map<std::string, std::string> labels = {},
                      std::vector<std::string> parents = {}) {
    const state::ObjectID id = state::NewHostID(name);
    c_.hosts.push_back(state::NewHost(name, "10.0.0.1", std::move(parents), NewCheck()));
    c_.specs[id] = std::move(spec);
    labels_[id] = std::move(labels);
    return *this;
  }
  ConfigBuilder& Service(std::string host, std::string name, config::CheckSpec spec,
                         std::map<std::string, std::string> labels = {}) {
    const state::ObjectID id = state::NewServiceID(host, name);
    c_.services.push_back(state::NewService(std::move(host), std::move(name), NewCheck()));
    c_.specs[id] = std::move(spec);
    labels_[id] = std::move(labels);
    return *this;
  }
  ConfigBuilder& View(std::string name, std::string_view selector, std::string description = "") {
    c_.views[name] = NewView(name, selector, std::move(description));
    return *this;
  }
  // The whole configuration, for what the methods above do not cover.
  config::Config& Edit() { return c_; }

  std::shared_ptr<const config::Config> Build() {
    auto c = std::make_shared<config::Config>(c_);
    std::sort(c->hosts.begin(), c->hosts.end(),
              [](const state::Host& a, const state::Host& b) { return a.name < b.name; });
    std::sort(c->services.begin(), c->services.end(),
              [](const state::Service& a, const state::Service& b) {
                return std::tie(a.host, a.name) < std::tie(b.host, b.name);
              });
    absl::flat_hash_map<state::ObjectID, labels::Set> sets;
    for (const auto& [id, entries] : labels_) {
      base::Result<labels::Set> set = labels::NewSet(entries);
      EXPECT_TRUE(set.ok()) << set.error().Text();
      if (set.ok()) sets[id] = *set;
    }
    c->labels = std::make_shared<const labels::Index>(labels::NewIndex(sets));
    return c;
  }

 private:
  config::Config c_;
  std::map<state::ObjectID, std::map<std::string, std::string>> labels_;
};

inline config::CheckSpec Tcp() { return config::TCPSpec{}; }
inline config::CheckSpec Passive() { return config::PassiveSpec{}; }

class TablesTest : public ::testing::Test {
 protected:
  void Use(ConfigBuilder& b) { store_->Swap(b.Build()); }

  // Folds the payload into the projection as the next event.
  void Fold(eventlog::Payload p) {
    const base::Status st = projection_->Apply(base::Context::Background(),
                                               eventlog::NewEvent(++seq_, {}, std::move(p)));
    EXPECT_TRUE(st.ok());
  }
  // Folds the payload into the log ring as the next event.
  void Log(eventlog::Payload p) {
    const base::Status st =
        ring_->Apply(base::Context::Background(), eventlog::NewEvent(++seq_, {}, std::move(p)));
    EXPECT_TRUE(st.ok());
  }

  // The JSON answer of a request such as "GET hosts\nColumns: name state";
  // the failure's text when it fails.
  std::string Ask(const std::string& request) {
    StringReader source(request + "\nOutputFormat: json\n\n");
    LineReader lines(source);
    base::Result<std::optional<Request>> parsed = ParseRequest(lines);
    if (!parsed.ok()) return parsed.error().Text();
    if (const auto* bad = std::get_if<BadRequest>(&**parsed)) return bad->error.Text();
    Query& query = std::get<Query>(**parsed);
    base::Result<QueryResult> r = Execute(tables_, query);
    if (!r.ok()) {
      base::Result<std::string> written = Respond(tables_, query);
      EXPECT_EQ(written.ok() ? "" : written.error().Text(), r.error().Text());
      return r.error().Text();
    }
    ExpectWrittenAsBuilt(query);
    return Encode(OutputFormat::kJSON, *r);
  }

  // The body of the answer to a request as written, in the format it asks
  // for (CSV when it names none); the failure's text when it fails.
  std::string AskAsWritten(const std::string& request) {
    StringReader source(request + "\n\n");
    LineReader lines(source);
    base::Result<std::optional<Request>> parsed = ParseRequest(lines);
    if (!parsed.ok()) return parsed.error().Text();
    if (const auto* bad = std::get_if<BadRequest>(&**parsed)) return bad->error.Text();
    Query& query = std::get<Query>(**parsed);
    base::Result<std::string> written = Respond(tables_, query);
    if (!written.ok()) return written.error().Text();
    ExpectWrittenAsBuilt(query);
    return *written;
  }

  // That the answer written straight from the tables equals the one
  // encoded from built rows, in both formats.
  void ExpectWrittenAsBuilt(Query query) {
    for (const OutputFormat format : {OutputFormat::kCSV, OutputFormat::kJSON}) {
      query.output_format = format;
      base::Result<QueryResult> built = Execute(tables_, query);
      base::Result<std::string> written = Respond(tables_, query);
      ASSERT_TRUE(built.ok() && written.ok());
      EXPECT_EQ(*written, Encode(format, query.separators, *built))
          << "format " << static_cast<int>(format);
    }
  }

  std::shared_ptr<clock::Fake> clock_ = std::make_shared<clock::Fake>(kNow);
  std::unique_ptr<config::Store> store_ = config::NewStore(std::make_shared<config::Config>());
  std::shared_ptr<projection::Table> table_ = projection::NewTable();
  std::unique_ptr<Projection> projection_ = NewProjection(table_);
  std::unique_ptr<LogRing> ring_ = NewLogRing(100);
  std::unique_ptr<audit::Log> audit_ = audit::NewMemoryLog(16);
  Tables tables_ = NewTables(*store_, *projection_, kStart, clock_, *ring_, *audit_);
  uint64_t seq_ = 0;
};

}  // namespace orvel::livestatus::testing
