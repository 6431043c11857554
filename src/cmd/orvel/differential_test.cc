// One small Nagios site (testdata/differential) run at once by nagios4 and
// by orvel on what `orvel import` made of the same files. One plugin gives
// both the states the scenario writes, and every external command goes
// into both pipes. Per object, the sequence of (state, hard/soft, attempt)
// and per object and contact the notifications must be the same on both,
// but for the accepted differences listed below.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/file.h"
#include "cmd/orvel/orvel_testing.h"
#include "internal/eventdump/eventdump.h"
#include "internal/extcmd/pipe_testing.h"
#include "testutil/nagios.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace eventdump = orvel::eventdump;
namespace testutil = orvel::testutil;
namespace fs = std::filesystem;
using orvel::cmd::testing::RunningOrvel;
using Sequences = std::map<std::string, std::vector<std::string>>;

// What one system did, read back from its own records: per object
// ("host" or "host/service") the distinct states it went through, and per
// "object contact" the notifications ("TYPE STATE #number") in order.
struct Seen {
  Sequences states;
  Sequences notes;
  int notes_written = 0;           // lines its notification command appended
  int notes_expected = 0;          // notifications its own records say it sent
  std::vector<std::string> user1;  // the $USER1$ value of each line
  std::set<std::string> checked;   // orvel: objects with a first state
};

void Append(std::vector<std::string>& seq, std::string item) {
  if (seq.empty() || seq.back() != item) seq.push_back(std::move(item));
}

std::string Text(const std::string& path) {
  base::Result<std::string> text = base::ReadFile(path);
  return text.ok() ? *text : "";
}

// The lines of the notification command: TYPE|contact|host|service|STATE|number|USER1.
void ReadNotes(const std::string& path, Seen& seen) {
  for (absl::string_view line : absl::StrSplit(Text(path), '\n', absl::SkipEmpty())) {
    std::vector<std::string> f = absl::StrSplit(line, '|');
    if (f.size() != 7) {
      ADD_FAILURE() << "notification line: " << line;
      continue;
    }
    const std::string object = f[3] == "-" ? f[2] : absl::StrCat(f[2], "/", f[3]);
    seen.notes[absl::StrCat(object, " ", f[1])].push_back(
        absl::StrCat(f[0], " ", f[4], " #", f[5]));
    seen.user1.push_back(f[6]);
    ++seen.notes_written;
  }
}

// nagios.log: "[t] SERVICE ALERT: web1;http;CRITICAL;SOFT;1;out",
// "[t] HOST ALERT: router;DOWN;HARD;3;out", and a NOTIFICATION line per
// contact told.
Seen ReadNagios(const std::string& log, const std::string& notes) {
  Seen seen;
  for (absl::string_view line : absl::StrSplit(Text(log), '\n', absl::SkipEmpty())) {
    const size_t at = line.find("] ");
    if (at == absl::string_view::npos) continue;
    const absl::string_view entry = line.substr(at + 2);
    std::vector<std::string> f = absl::StrSplit(entry.substr(entry.find(": ") + 2), ';');
    if (absl::StartsWith(entry, "SERVICE ALERT: ") && f.size() >= 5) {
      Append(seen.states[f[0] + "/" + f[1]], absl::StrCat(f[2], " ", f[3], " ", f[4]));
    } else if (absl::StartsWith(entry, "HOST ALERT: ") && f.size() >= 4) {
      Append(seen.states[f[0]], absl::StrCat(f[1], " ", f[2], " ", f[3]));
    } else if (absl::StartsWith(entry, "SERVICE NOTIFICATION: ") ||
               absl::StartsWith(entry, "HOST NOTIFICATION: ")) {
      ++seen.notes_expected;
    }
  }
  ReadNotes(notes, seen);
  return seen;
}

// The -events-out dump. A host's status is named as Nagios names it: a
// problem of a host behind a host with a problem is UNREACHABLE.
Seen ReadOrvel(const std::string& events, const std::string& notes) {
  Seen seen;
  std::vector<eventdump::Record> records;
  // The reachability a host's own result gave it comes after its state
  // change, at the same instant.
  std::map<std::pair<std::string, absl::Time>, bool> unreachable_after;
  for (absl::string_view line : absl::StrSplit(Text(events), '\n', absl::SkipEmpty())) {
    base::Result<eventdump::Record> r =
        eventdump::ParseRecord(std::string_view(line.data(), line.size()));
    if (!r.ok()) continue;  // a line still being written
    if (r->type == "reachability_changed") {
      unreachable_after[{r->object_id, r->at.instant()}] = !r->reachable;
    }
    records.push_back(*std::move(r));
  }
  std::map<std::string, bool> unreachable;
  for (const eventdump::Record& rec : records) {
    const eventdump::Record* r = &rec;
    const bool host = r->object_id.find('/') == std::string::npos;
    if (r->type == "reachability_changed") {
      unreachable[r->object_id] = !r->reachable;
    } else if (r->type == "state_changed") {
      std::string status = r->status;
      if (host) {
        auto after = unreachable_after.find({r->object_id, r->at.instant()});
        const bool blocked =
            after != unreachable_after.end() ? after->second : unreachable[r->object_id];
        status = status == "OK" || status == "WARNING" ? "UP" : blocked ? "UNREACHABLE" : "DOWN";
      }
      if (status == "PENDING") continue;
      seen.checked.insert(r->object_id);
      // Nagios logs no initial state.
      auto it = seen.states.find(r->object_id);
      if (it == seen.states.end() && (status == "OK" || status == "UP")) continue;
      Append(seen.states[r->object_id], absl::StrCat(status, " ", r->state_type, " ", r->attempt));
    } else if (r->type == "notification_sent" || r->type == "notification_failed") {
      ++seen.notes_expected;
    }
  }
  ReadNotes(notes, seen);
  return seen;
}

// The moves of one part of the scenario, each made once the previous one's
// condition holds on both systems.
struct Step {
  std::string what;
  std::function<void()> act;                         // may be empty
  std::function<bool(const Seen&)> until = nullptr;  // on each system; empty: at once
};

class Differential : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEL_SKIP_WITHOUT_NAGIOS4();
    ORVEL_ASSERT_OK_AND_ASSIGN(
        cfg_, testutil::CopyNagiosConfig(testutil::TestData("differential"), dir_));
    for (const char* plugin : {"flip", "notify"}) {
      fs::permissions(Etc(std::string("plugins/") + plugin), fs::perms::owner_all);
    }
    fs::create_directories(Var("flip"));
    ORVEL_ASSERT_OK(testutil::VerifyNagiosConfig(cfg_).status());
  }

  std::string Etc(const std::string& rel) const { return cfg_.root + "/etc/nagios4/" + rel; }
  std::string Var(const std::string& rel) const { return cfg_.root + "/var/lib/nagios4/" + rel; }

  // The plugin's state for object ("host" or "host/service").
  void Flip(const std::string& object, int code) {
    ORVEL_ASSERT_OK(base::WriteFileAtomic(Var("flip/" + absl::StrReplaceAll(object, {{"/", "."}})),
                                          absl::StrCat(code, "\n"), 0644));
  }

  // command with {now} and {now+N} replaced, into both pipes.
  void Send(const std::string& command) {
    const int64_t now = absl::ToUnixSeconds(absl::Now());
    std::string line = command;
    for (int plus : {0, 35}) {
      line = absl::StrReplaceAll(line, {{plus == 0 ? "{now}" : absl::StrCat("{now+", plus, "}"),
                                         absl::StrCat(now + plus)}});
    }
    line = absl::StrCat("[", now, "] ", line, "\n");
    orvel::extcmd::testing::WriteToPipe(Var("nagios.cmd"), line);
    orvel::extcmd::testing::WriteToPipe(orvel_pipe_, line);
  }

  testutil::TempDir dir_;
  testutil::NagiosConfig cfg_;
  std::string orvel_pipe_;
};

// Whether object's last state is state (e.g. "CRITICAL HARD").
std::function<bool(const Seen&)> Is(std::string object, std::string state) {
  return [object, state](const Seen& s) {
    auto it = s.states.find(object);
    return it != s.states.end() && !it->second.empty() &&
           absl::StartsWith(it->second.back(), state + " ");
  };
}

// Whether object went through state (e.g. "DOWN SOFT") at some time.
std::function<bool(const Seen&)> Reached(std::string object, std::string state) {
  return [object, state](const Seen& s) {
    auto it = s.states.find(object);
    if (it == s.states.end()) return false;
    for (const std::string& item : it->second) {
      if (absl::StartsWith(item, state + " ")) return true;
    }
    return false;
  };
}

// Whether contact got at least n notifications of object of this type.
std::function<bool(const Seen&)> Told(std::string object, std::string contact, std::string type,
                                      int n = 1) {
  return [key = object + " " + contact, type, n](const Seen& s) {
    auto it = s.notes.find(key);
    if (it == s.notes.end()) return false;
    int got = 0;
    for (const std::string& note : it->second) got += absl::StartsWith(note, type + " ");
    return got >= n;
  };
}

std::function<bool(const Seen&)> All(std::vector<std::function<bool(const Seen&)>> all) {
  return [all](const Seen& s) {
    for (const auto& f : all) {
      if (!f(s)) return false;
    }
    return true;
  };
}

// Differences that stay, each with why: a row either rewrites both sides
// before they are compared, or accepts one difference exactly (key, what
// Nagios shows, what orvel shows).
struct Accepted {
  const char* why;
  void (*rewrite)(Seen& nagios, Seen& orvel);
  const char* key = "";
  const char* nagios = "";
  const char* orvel = "";
};

// Drops the attempt of every OK and UP state.
void RecoveryAttempts(Seen& nagios, Seen& orvel) {
  for (Seen* s : {&nagios, &orvel}) {
    for (auto& [key, seq] : s->states) {
      for (std::string& item : seq) {
        if (absl::StartsWith(item, "OK ") || absl::StartsWith(item, "UP ")) {
          item = item.substr(0, item.rfind(' '));
        }
      }
    }
  }
}

const Accepted kAccepted[] = {
    {"Nagios logs a recovery with the attempt its problem reached (1 for a host), orvel with "
     "attempt 0, counting failed attempts only; the state and its type are still compared",
     RecoveryAttempts},
    // app1/api went hard at its first attempt behind an unreachable host
    // and paged once app1 was UP again. Nagios then logs its recovery as
    // SOFT, its attempt having stayed 1 of 3, and sends no recovery for the
    // problem it paged; orvel counts the attempts on to 3 and ends the
    // hard problem with a recovery, which is what the pager wants.
    {"a service hard behind a down host recovers hard", nullptr, "app1/api",
     "CRITICAL HARD 1, OK SOFT", "CRITICAL HARD 1, CRITICAL HARD 3, OK HARD"},
    {"a service hard behind a down host recovers hard", nullptr, "app1/api dev",
     "PROBLEM CRITICAL #1", "PROBLEM CRITICAL #1, RECOVERY OK #2"},
    {"a service hard behind a down host recovers hard", nullptr, "app1/api ops",
     "PROBLEM CRITICAL #1", "PROBLEM CRITICAL #1, RECOVERY OK #2"},
};

bool IsAccepted(const std::string& key, const std::string& nagios, const std::string& orvel) {
  for (const Accepted& a : kAccepted) {
    if (a.rewrite == nullptr && key == a.key && nagios == a.nagios && orvel == a.orvel) return true;
  }
  return false;
}

// The differences of two sets of sequences that the table does not accept.
std::vector<std::string> Differences(const char* what, const Sequences& nagios,
                                     const Sequences& orvel) {
  std::map<std::string, std::pair<std::string, std::string>> both;
  for (const auto& [key, seq] : nagios) both[key].first = absl::StrJoin(seq, ", ");
  for (const auto& [key, seq] : orvel) both[key].second = absl::StrJoin(seq, ", ");
  std::vector<std::string> out;
  for (const auto& [key, pair] : both) {
    if (pair.first == pair.second || IsAccepted(key, pair.first, pair.second)) continue;
    out.push_back(
        absl::StrCat(what, " of ", key, ":\n  nagios: ", pair.first, "\n  orvel:  ", pair.second));
  }
  return out;
}

std::string Show(const Seen& s) {
  std::string out;
  for (const auto& [key, seq] : s.states)
    absl::StrAppend(&out, "  ", key, ": ", absl::StrJoin(seq, ", "), "\n");
  for (const auto& [key, seq] : s.notes)
    absl::StrAppend(&out, "  ", key, ": ", absl::StrJoin(seq, ", "), "\n");
  return out;
}

TEST_F(Differential, SameSiteSameScenario) {
  const std::string cue = dir_.Join("site.cue");
  ORVEL_ASSERT_OK_AND_ASSIGN(
      orvel::cmd::testing::Ran imported,
      orvel::cmd::testing::RunOrvel(
          {"import", "-from", "nagios", "-timezone", "UTC", "-o", cue, cfg_.main}, {}));
  ASSERT_EQ(imported.code, 0) << imported.err;

  orvel_pipe_ = dir_.Join("orvel.cmd");
  const std::string events = dir_.Join("events.jsonl");
  ORVEL_ASSERT_OK_AND_ASSIGN(std::unique_ptr<testutil::RunningNagios> nagios,
                             testutil::RunningNagios::Start(cfg_));
  ORVEL_ASSERT_OK_AND_ASSIGN(
      std::unique_ptr<RunningOrvel> orvel,
      RunningOrvel::Start({"-target", "all", "-config", cue, "-command-file", orvel_pipe_,
                           "-events-out", events, "-listen", "", "-log-format", "json"},
                          {"TZ=UTC"}));
  const std::string log = cfg_.root + "/var/log/nagios4/nagios.log";
  ASSERT_TRUE(orvel->WaitForLog(R"("msg":"loop starting")")) << orvel->Err();
  ASSERT_TRUE(orvel::extcmd::testing::WaitForFIFO(orvel_pipe_)) << orvel->Err();
  ASSERT_TRUE(testutil::Eventually([&] {
    return absl::StrContains(Text(log), "Successfully launched command file worker");
  })) << nagios->Output();
  ASSERT_TRUE(orvel::extcmd::testing::WaitForFIFO(Var("nagios.cmd"))) << nagios->Output();

  // Nagios takes an unchecked object as OK, orvel as PENDING: the scenario
  // starts once orvel has checked every active object.
  const std::vector<std::string> active = {"router",    "app1",       "app2",      "web1",
                                           "app1/api",  "web1/http",  "web1/load", "web1/disk",
                                           "web1/mail", "web1/batch", "web1/db"};
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        const Seen o = ReadOrvel(events, Var("notes.orvel"));
        for (const std::string& object : active) {
          if (!o.checked.contains(object)) return false;
        }
        return true;
      },
      absl::Seconds(120)))
      << orvel->Err();

  const auto flip = [this](std::string object, int code) {
    return [this, object, code] { Flip(object, code); };
  };
  const auto send = [this](std::string command) { return [this, command] { Send(command); }; };
  const auto flips = [this](std::vector<std::string> objects, int code) {
    return [this, objects, code] {
      for (const std::string& o : objects) Flip(o, code);
    };
  };
  // A host check that exits WARNING all along: web1 stays UP, and its
  // services notify.
  Flip("web1", 1);
  std::vector<std::vector<Step>> tracks = {
      {{"http fails", flip("web1/http", 2),
        All({Is("web1/http", "CRITICAL HARD"), Told("web1/http", "ops", "PROBLEM")})},
       {"http recovers", flip("web1/http", 0), Is("web1/http", "OK")}},
      // The router's first failed check comes before its children's, as
      // when its own uplink fails: which of the two checks ends first
      // would otherwise decide, in both systems, whether a child's first
      // attempt is DOWN or UNREACHABLE.
      {{"router fails", flip("router", 2), Reached("router", "DOWN SOFT")},
       {"children fail", flips({"app1", "app2"}, 2),
        All({Is("router", "DOWN HARD"), Told("router", "ops", "PROBLEM"),
             Is("app1", "UNREACHABLE HARD"), Is("app2", "UNREACHABLE HARD")})},
       // A service of a host that is not UP goes hard at once and holds
       // its notices.
       {"api fails behind it", flip("app1/api", 2), Is("app1/api", "CRITICAL HARD")},
       // Its notice, held while app1 was not UP, goes out once app1 is.
       {"router back", flips({"router", "app1", "app2"}, 0),
        All({Is("router", "UP"), Is("app1", "UP"), Is("app2", "UP"),
             Told("app1/api", "ops", "PROBLEM")})},
       {"api back", flip("app1/api", 0), Is("app1/api", "OK")}},
      {{"acknowledged load fails", flip("web1/load", 2),
        All({Is("web1/load", "CRITICAL HARD"), Told("web1/load", "ops", "PROBLEM")})},
       {"acknowledge", send("ACKNOWLEDGE_SVC_PROBLEM;web1;load;2;1;1;ops;on it"),
        Told("web1/load", "ops", "ACKNOWLEDGEMENT")},
       {"load recovers", flip("web1/load", 0),
        All({Is("web1/load", "OK"), Told("web1/load", "ops", "RECOVERY")})}},
      {{"downtime", send("SCHEDULE_SVC_DOWNTIME;web1;disk;{now};{now+35};1;0;35;ops;patch"),
        Told("web1/disk", "ops", "DOWNTIMESTART")},
       {"disk fails in it", flip("web1/disk", 2), Is("web1/disk", "CRITICAL HARD")},
       {"disk recovers in it", flip("web1/disk", 0), Is("web1/disk", "OK")},
       {"downtime ends", nullptr, Told("web1/disk", "ops", "DOWNTIMEEND")}},
      {{"mail notifications off", send("DISABLE_SVC_NOTIFICATIONS;web1;mail"), nullptr},
       {"mail fails", flip("web1/mail", 2), Is("web1/mail", "CRITICAL HARD")},
       {"mail recovers", flip("web1/mail", 0), Is("web1/mail", "OK")},
       {"mail notifications on", send("ENABLE_SVC_NOTIFICATIONS;web1;mail"), nullptr}},
      {{"backup fails", send("PROCESS_SERVICE_CHECK_RESULT;web1;backup;2;backup failed"),
        All({Is("web1/backup", "CRITICAL HARD"), Told("web1/backup", "ops", "PROBLEM")})},
       // No freshness threshold: longer than feed's, and nothing happens.
       {"backup quiet", nullptr, Is("web1/feed", "WARNING HARD")},
       {"backup done", send("PROCESS_SERVICE_CHECK_RESULT;web1;backup;0;backup done"),
        Is("web1/backup", "OK")}},
      {{"feed fresh", send("PROCESS_SERVICE_CHECK_RESULT;web1;feed;0;feed fresh"), nullptr},
       // Its stale check runs the plugin, which says WARNING.
       {"feed goes stale", flip("web1/feed", 1),
        All({Is("web1/feed", "WARNING HARD"), Told("web1/feed", "ops", "PROBLEM")})},
       {"feed back",
        [&] {
          Flip("web1/feed", 0);
          Send("PROCESS_SERVICE_CHECK_RESULT;web1;feed;0;feed again");
        },
        Is("web1/feed", "OK")}},
      {{"batch checks off", send("DISABLE_SVC_CHECK;web1;batch"), nullptr},
       {"batch fails unseen", flip("web1/batch", 2), nullptr},
       {"batch forced", send("SCHEDULE_FORCED_SVC_CHECK;web1;batch;{now}"),
        All({Is("web1/batch", "CRITICAL HARD"), Told("web1/batch", "ops", "PROBLEM")})},
       {"batch checks on",
        [&] {
          Flip("web1/batch", 0);
          Send("ENABLE_SVC_CHECK;web1;batch");
        },
        Is("web1/batch", "OK")}},
      // Notification 1 goes to the group, 2 and on to boss alone.
      {{"db fails", flip("web1/db", 2), Told("web1/db", "boss", "PROBLEM", 2)},
       {"db recovers", flip("web1/db", 0), Is("web1/db", "OK")}},
  };

  std::vector<size_t> at(tracks.size(), 0);
  // Far above the minute it takes: a bound, not a pace.
  const absl::Time deadline = absl::Now() + absl::Minutes(6);
  Seen n, o;
  const auto read = [&] {
    n = ReadNagios(log, Var("notes.nagios"));
    o = ReadOrvel(events, Var("notes.orvel"));
  };
  for (;;) {
    read();
    bool done = true;
    for (size_t t = 0; t < tracks.size(); ++t) {
      // A step's condition is checked once its move is made.
      while (at[t] < 2 * tracks[t].size()) {
        const Step& step = tracks[t][at[t] / 2];
        if (at[t] % 2 == 0) {
          if (step.act) step.act();
          ++at[t];
          continue;
        }
        if (step.until && !(step.until(n) && step.until(o))) break;
        ++at[t];
      }
      done = done && at[t] == 2 * tracks[t].size();
    }
    if (done) break;
    if (absl::Now() > deadline) {
      std::string waiting;
      for (size_t t = 0; t < tracks.size(); ++t) {
        if (at[t] < 2 * tracks[t].size())
          absl::StrAppend(&waiting, " [", tracks[t][at[t] / 2].what, "]");
      }
      FAIL() << "the scenario did not end; waiting for" << waiting << "\nnagios:\n"
             << Show(n) << "orvel:\n"
             << Show(o) << "\norvel's log:\n"
             << orvel->Err();
    }
    absl::SleepFor(absl::Milliseconds(250));
  }
  // Every notification either sent has reached its file.
  EXPECT_TRUE(testutil::Eventually([&] {
    read();
    return n.notes_written >= n.notes_expected && o.notes_written >= o.notes_expected;
  }));
  Flip("web1", 0);
  ORVEL_EXPECT_OK(nagios->Stop());
  orvel->Signal(SIGTERM);
  ORVEL_ASSERT_OK_AND_ASSIGN(base::proc::Exit exit, orvel->WaitExit());
  EXPECT_EQ(exit.exit_code, 0) << orvel->Err();
  read();

  for (const Accepted& a : kAccepted) {
    if (a.rewrite != nullptr) a.rewrite(n, o);
  }
  std::vector<std::string> diffs = Differences("states", n.states, o.states);
  for (std::string& d : Differences("notifications", n.notes, o.notes))
    diffs.push_back(std::move(d));
  EXPECT_THAT(diffs, ::testing::IsEmpty()) << "nagios:\n" << Show(n) << "orvel:\n" << Show(o);
  // $USER1$ reached every notification command of both.
  const std::string plugins = Etc("plugins");
  EXPECT_THAT(n.user1, ::testing::Each(plugins));
  EXPECT_THAT(o.user1, ::testing::Each(plugins));
  EXPECT_GT(o.notes_written, 0);
}

}  // namespace
