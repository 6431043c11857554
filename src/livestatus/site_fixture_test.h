#pragma once
// One small site behind the real tables, as front ends see it: the
// fixture of the tests of what clients read and of the real clients.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "config/contact.h"
#include "config/handler.h"
#include "eventlog/payload.h"
#include "labels/set.h"
#include "livestatus/fake_io_test.h"
#include "livestatus/handler.h"
#include "livestatus/server_fixture_test.h"
#include "livestatus/tables_fixture_test.h"
#include "notify/policy.h"
#include "state/enums.h"
#include "state/transition.h"

namespace orvel::livestatus::testing {

inline const state::ObjectID kWeb = state::NewHostID("web");
inline const state::ObjectID kDB = state::NewHostID("db");
inline const state::ObjectID kHttp = state::NewServiceID("web", "http");
inline const state::ObjectID kWebDisk = state::NewServiceID("web", "disk");
inline const state::ObjectID kDBDisk = state::NewServiceID("db", "disk");

inline state::State St(state::Status s, state::StateType type, int attempt, base::Time changed) {
  state::State st;
  st.status = s;
  st.type = type;
  st.attempt = attempt;
  st.last_change = changed;
  return st;
}
inline constexpr state::StateType kSoft = state::StateType::kSoft;
inline constexpr state::StateType kHard = state::StateType::kHard;

inline eventlog::Payload Result(const state::ObjectID& id, state::Status s, std::string output,
                                base::Time at, absl::Duration latency) {
  return eventlog::NewCheckExecuted(
      state::NewCheckResult(id, s, std::move(output), "", at, latency));
}

inline notify::Policy PolicyOf(std::vector<std::vector<std::string>> levels) {
  notify::Policy p;
  for (auto& contacts : levels) {
    notify::EscalationLevel l;
    l.contacts = std::move(contacts);
    l.renotify_interval = absl::Minutes(30);
    p.levels.push_back(std::move(l));
  }
  return p;
}

inline labels::Set LabelSet(std::map<std::string, std::string> entries) {
  base::Result<labels::Set> s = labels::NewSet(entries);
  EXPECT_TRUE(s.ok());
  return s.ok() ? *s : labels::Set();
}

// Two hosts, db a child of web; web's disk and http, db's disk; a host
// group of both and a service group of the disks; three contacts, two of
// them in groups; web checked up, http a hard problem acknowledged by
// carol, web's disk a soft warning, db and its disk never checked; a
// comment on web and a downtime on db.
class SiteTest : public TablesTest {
 protected:
  SiteTest() {
    ConfigBuilder b;
    b.Host("web", config::LegacySpec{"/usr/lib/check_ping", {"-H", "web"}},
           {{"hostgroup.web", "y"}});
    b.Host("db", Tcp(), {{"hostgroup.web", "y"}}, {"web"});
    b.Service("web", "disk", Tcp(), {{"servicegroup.disks", "y"}});
    b.Service("web", "http", Tcp());
    b.Service("db", "disk", Tcp(), {{"servicegroup.disks", "y"}});
    b.View("web", "hostgroup.web", "Web servers");
    b.View("disks", "servicegroup.disks");
    config::Config& c = b.Edit();
    for (const char* name : {"alice", "bob", "carol"}) {
      c.contacts[name] = config::EmailSpec{.address = std::string(name) + "@example.org"};
    }
    c.contact_labels["alice"] = LabelSet({{"contactgroup.ops", "yes"}});
    c.contact_labels["bob"] = LabelSet({{"contactgroup.ops", "yes"}, {"contactgroup.dba", "yes"}});
    c.policies[kWeb] = PolicyOf({{"alice"}, {"bob", "alice"}});
    c.policies[kHttp] = PolicyOf({{"carol"}});
    c.policies[kDB] = PolicyOf({{"bob"}});
    c.macros[kWeb].host_vars = {{"OWNER", "alice"}, {"RACK", "r12"}};
    c.macros[kHttp].service_vars = {{"URL", "/health"}};
    c.handlers[kWeb] = {config::Handler{"restart-web", absl::Seconds(5),
                                        config::LegacyHandlerSpec{"/usr/bin/restart", {"web"}}}};
    Use(b);

    Fold(eventlog::NewStateChanged(kWeb, {}, St(state::Status::kOk, kHard, 1, At(-3600)),
                                   At(-3600)));
    Fold(Result(kWeb, state::Status::kOk, "PING OK", At(-30), absl::Milliseconds(250)));
    Fold(eventlog::NewStateChanged(kHttp, {}, St(state::Status::kCritical, kSoft, 1, At(-120)),
                                   At(-120)));
    Fold(eventlog::NewStateChanged(kHttp, St(state::Status::kCritical, kSoft, 1, At(-120)),
                                   St(state::Status::kCritical, kHard, 3, At(-120)), At(-60)));
    Fold(Result(kHttp, state::Status::kCritical, "refused", At(-60), absl::Milliseconds(1500)));
    Fold(eventlog::NewNotificationRequested(
        kHttp, "n1", state::NotifyKind::kProblem, 0, std::vector<std::string>{"carol"}, At(-58),
        state::Status::kCritical, "refused", "", At(-60), "", ""));
    Fold(eventlog::NewNotificationSent(kHttp, "n1", "carol", At(-55)));
    Fold(eventlog::NewAcknowledgementSet(kHttp, "carol", "on it", true, At(-50)));
    Fold(Result(kWebDisk, state::Status::kWarning, "9% free", At(-20), absl::ZeroDuration()));
    Fold(eventlog::NewStateChanged(kWebDisk, {}, St(state::Status::kWarning, kSoft, 2, At(-20)),
                                   At(-20)));
    Fold(eventlog::NewCommentAdded(kWeb, "c1", "alice", "rack moved", At(-40)));
    Fold(eventlog::NewDowntimeScheduled(kDB, "d1", "bob", "patch", At(600), At(1200), At(-10)));
  }

  // The answer of request from a handler over these tables, as a client
  // reads it; commands go to sink_.
  std::string Serve(const std::string& request, std::vector<HandlerOption> options = {}) {
    options.push_back(WithClock(clock_));
    options.push_back(WithCommandSink(sink_));
    options.push_back(WithProjection(*projection_));
    std::unique_ptr<Handler> h = NewHandler(tables_, base::log::Logger(), obs_, std::move(options));
    StringReader source(request);
    LineReader lines(source);
    std::string out;
    for (;;) {
      base::Result<std::optional<Reply>> r =
          h->Serve(base::Context::Background(), {"unix", "@"}, lines);
      if (!r.ok() || !*r) return out;
      absl::StrAppend(&out, (*r)->head, (*r)->body);
      if ((*r)->close) return out;
    }
  }

  FakeSink sink_;
  CountingObserver obs_;
};

}  // namespace orvel::livestatus::testing
