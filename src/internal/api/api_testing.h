#pragma once
// What the service tests share: messages written in text format, a
// comparison that tells present from absent fields and prints the
// differences, the test configuration of testdata/query.cue, an audit
// log that fails, a configuration applier that loads texts as the
// reload service does, and the engine's side of a command channel.

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audit/log.h"
#include "audit/record.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/mutex.h"
#include "base/result.h"
#include "command/reply.h"
#include "config/config.h"
#include "config/profile.h"
#include "datasource/registry.h"
#include "internal/api/admin_service.h"
#include "orvel/v1/query.pb.h"
#include "testutil/paths.h"
#include "testutil/testutil.h"

namespace orvel::api::testing {

// The engine's side of a command channel: takes every request handed over,
// keeps its command and answers it with answer(command), ok by default.
class FakeEngine {
 public:
  using Answer = std::function<base::Status(const command::Command&)>;
  explicit FakeEngine(base::Chan<command::Request> in, Answer answer = nullptr)
      : answer_(std::move(answer)) {
    auto [ctx, stop] = base::WithCancel(base::Context::Background());
    stop_ = stop;
    thread_ = std::thread([this, in = std::move(in), ctx = ctx] {
      for (;;) {
        base::Result<command::Request> r = in.Recv(ctx);
        if (!r.ok()) return;
        {
          base::MutexLock lock(mu_);
          taken_.push_back(r->command);
        }
        r->Answer(answer_ ? answer_(r->command) : base::OkStatus());
      }
    });
  }
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;
  ~FakeEngine() {
    stop_();
    thread_.join();
  }

  // The commands taken since the last call, oldest first.
  std::vector<command::Command> Taken() {
    base::MutexLock lock(mu_);
    std::vector<command::Command> out;
    out.swap(taken_);
    return out;
  }

 private:
  const Answer answer_;
  base::Canceler stop_;
  base::Mutex mu_;
  std::vector<command::Command> taken_;  // guarded by mu_
  std::thread thread_;
};

// The message that `text` gives in text format; a bad text fails the test.
template <class T>
T Msg(std::string_view text) {
  T m;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(std::string(text), &m)) << text;
  return m;
}

// Equal fields, a set message field differing from an absent one.
inline ::testing::AssertionResult SameMessage(const google::protobuf::Message& got,
                                              const google::protobuf::Message& want) {
  std::string diff;
  google::protobuf::util::MessageDifferencer d;
  d.ReportDifferencesToString(&diff);
  if (d.Compare(want, got)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << diff << "got:\n" << got.DebugString();
}

// testdata/query.cue: hosts a (env=prod, role=web; check and notification
// period "work"; recurring downtimes "backup" on Mondays 02:00-04:00 UTC
// and "past", whose period never opens again) with service a/x (env=prod),
// b (env=dev) with b/y; contacts, views, sinks and the processes shop (a,
// a/x and the process edge) and edge (b/y). Loaded once per test binary.
inline std::shared_ptr<const config::Config> QueryConfig() {
  static const std::shared_ptr<const config::Config> cfg = [] {
    const std::string path = orvel::testutil::TestData("query.cue");
    base::Result<std::shared_ptr<const config::Config>> c =
        config::NewConfig(config::kProfileFull, {&path, 1});
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return c.ok() ? *c : std::make_shared<const config::Config>();
  }();
  return cfg;
}

// An audit log whose every Append fails with kErr; it reads nothing.
class FailingLog final : public audit::Log {
 public:
  base::Status Append(const base::Context&, const audit::Record&) override { return kErr; }
  base::Result<std::vector<audit::Record>> Read(const base::Context&, const base::Time&,
                                                int) const override {
    return std::vector<audit::Record>{};
  }
  base::Status Close() override { return base::OkStatus(); }
  const base::Error kErr{"audit: file: sync: disk full"};
};

// Checks a text as the reload service does: written as config.cue into a
// folder of its own and loaded with the full profile. Apply keeps the text,
// which Served then answers. Not safe for concurrent calls.
class LoadingApplier final : public ConfigApplier {
 public:
  base::Status Validate(const base::Context&, const std::string& cue) override {
    ++calls;
    orvel::testutil::TempDir dir;
    const std::string path = dir.Join("config.cue");
    if (base::Status st = base::WriteFileAtomic(path, cue); !st.ok()) return st;
    return config::NewConfig(config::kProfileFull, {&path, 1}).status();
  }
  base::Status Apply(const base::Context& ctx, const std::string& cue) override {
    if (base::Status st = Validate(ctx, cue); !st.ok()) return st;
    served = cue;
    return base::OkStatus();
  }
  base::Result<std::string> Served(const base::Context&) override {
    if (served.empty()) return base::Error("reload: read config: no such file");
    return served;
  }
  int calls = 0;
  std::string served;
};

// The report of SLO "all" (!legacy, 99, downtimes excluded) over the SLO
// arithmetic's worked hour: a CRITICAL from 1800 s to 2400 s with a downtime
// from 2000 s to 2200 s, a/x unreachable from 1000 s to 1300 s, b PENDING
// throughout, b/y without history; the history starting at data_from_ms.
inline v1::QuerySLOReportResponse WorkedHourReport(int64_t data_from_ms) {
  v1::QuerySLOReportResponse report = Msg<v1::QuerySLOReportResponse>(R"pb(
    slo { name: "all" selector: "!legacy" target: 99 exclude_downtimes: true member_count: 4 }
    rows {
      row {
        object_id: "a"
        status_seconds { key: "CRITICAL" value: 600 }
        status_seconds { key: "OK" value: 3000 }
        downtime_seconds: 200
        uptime_pct: 88.88888888888889
        determined_seconds: 3600
      }
      budget_seconds: 36
      budget_consumed_seconds: 400
    }
    rows {
      row {
        object_id: "a/x"
        status_seconds { key: "OK" value: 3300 }
        status_seconds { key: "UNREACHABLE" value: 300 }
        uptime_pct: 91.66666666666666
        determined_seconds: 3600
      }
      budget_seconds: 36
      budget_consumed_seconds: 300
    }
    rows {
      row {
        object_id: "b"
        status_seconds { key: "PENDING" value: 3600 }
        undetermined_seconds: 3600
      }
    }
    rows { row { object_id: "b/y" no_data: true } }
    uptime_pct: 90.27777777777777
    budget_seconds: 72
    budget_consumed_seconds: 700
    period_seconds: 3600
  )pb");
  report.set_data_from_ms(data_from_ms);
  return report;
}

// A registry that builds no source: every lookup fails.
inline std::shared_ptr<datasource::Registry> NoDatasources() {
  return datasource::NewRegistry(
      [](const config::DatasourceSpec*) -> base::Result<std::shared_ptr<datasource::Datasource>> {
        return base::Error("no data sources in this test");
      });
}

}  // namespace orvel::api::testing
