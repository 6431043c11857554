#pragma once
// Test harness for the embedded store: a store decorator that records every
// commit and fails commits on demand, a codec that can refuse to encode,
// payload makers and raw access to a closed store's keys.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/time.h"
#include "eventlog/json_codec.h"
#include "eventlog/log.h"
#include "eventlog/payload.h"
#include "eventlog/store_format.h"
#include "eventlog/store_kv.h"
#include "eventlog/store_transport.h"
#include "state/check_result.h"
#include "state/object_id.h"
#include "testutil/testutil.h"

namespace orvel::eventlog::testing {

inline const base::Error kErrInjected("injected failure");

// What a RecordingStore saw, shared with the test (the transport owns the
// store itself).
class StoreProbe {
 public:
  struct Commit {
    size_t entries;
    bool sync;
    friend bool operator==(const Commit&, const Commit&) = default;
  };

  std::vector<Commit> commits() const {
    base::MutexLock lock(mu_);
    return commits_;
  }
  // The next n commits fail with kErrInjected and apply nothing.
  void FailCommits(int n) {
    base::MutexLock lock(mu_);
    fail_ = n;
  }

  // Called by the store: false when this commit is to fail.
  bool Record(size_t entries, bool sync) {
    base::MutexLock lock(mu_);
    if (fail_ > 0) {
      --fail_;
      return false;
    }
    commits_.push_back({entries, sync});
    return true;
  }

 private:
  mutable base::Mutex mu_;
  std::vector<Commit> commits_ ABSL_GUARDED_BY(mu_);
  int fail_ ABSL_GUARDED_BY(mu_) = 0;
};

class RecordingStore final : public store::KVStore {
 public:
  RecordingStore(std::unique_ptr<store::KVStore> inner, std::shared_ptr<StoreProbe> probe)
      : inner_(std::move(inner)), probe_(std::move(probe)) {}

  base::Result<std::optional<std::string>> Get(std::string_view key) override {
    return inner_->Get(key);
  }
  base::Status Commit(const store::KVBatch& batch, bool sync) override {
    if (!probe_->Record(batch.Count(), sync)) return kErrInjected;
    return inner_->Commit(batch, sync);
  }
  base::Result<std::unique_ptr<store::KVIterator>> NewIterator(std::string lower, std::string upper,
                                                               store::Scan scan) override {
    return inner_->NewIterator(std::move(lower), std::move(upper), scan);
  }
  base::Result<std::unique_ptr<store::KVSnapshot>> NewSnapshot() override {
    return inner_->NewSnapshot();
  }
  base::Status CheckFiles() override { return inner_->CheckFiles(); }
  base::Status Close() override { return inner_->Close(); }

 private:
  const std::unique_ptr<store::KVStore> inner_;
  const std::shared_ptr<StoreProbe> probe_;
};

// The JSON codec under another name, refusing to encode check results whose
// output is "poison".
class TestCodec final : public EventCodec {
 public:
  explicit TestCodec(std::string name) : name_(std::move(name)) {}
  base::Result<Envelope> Decode(std::string_view bytes) const override {
    return json_->Decode(bytes);
  }
  base::Result<std::string> Encode(const Envelope& e) const override {
    if (const auto* c = std::get_if<CheckExecuted>(e.payload.get());
        c != nullptr && c->result.output == "poison") {
      return kErrInjected;
    }
    return json_->Encode(e);
  }
  std::string_view Name() const override { return name_; }

 private:
  const std::string name_;
  const std::shared_ptr<const EventCodec> json_ = NewCodec("json").value();
};

inline const base::Time kNow(absl::FromUnixSeconds(1772366400), absl::FixedTimeZone(3600));
inline const Stamp kStamp{4, "engine-1"};

inline state::CheckResult Result(std::string output, base::Time at = kNow) {
  return state::NewCheckResult(state::NewServiceID("web1", "http"), state::Status::kOk,
                               std::move(output), "", at, absl::Milliseconds(1));
}
inline Payload Check(std::string output = "ok", base::Time at = kNow) {
  return NewCheckExecuted(Result(std::move(output), at));
}
inline Payload Changed(base::Time at = kNow) {
  return NewStateChanged(state::NewServiceID("web1", "http"), {}, {}, at);
}
inline Payload Reach(base::Time at = kNow) {
  return NewReachabilityChanged(state::NewHostID("web1"), false, at);
}
inline Payload Handler(base::Time at = kNow) {
  return NewHandlerExecuted("restart", state::HandlerTrigger::kHard, Result("restarted", at));
}
inline Payload Retired(base::Time at = kNow) {
  return NewObjectRetired(state::NewHostID("web9"), at);
}

inline std::vector<uint64_t> Seqs(const std::vector<Event>& events) {
  std::vector<uint64_t> out;
  for (const Event& e : events) out.push_back(e.seq);
  return out;
}

inline uint64_t ScannedOf(const ReadStream& s) { return dynamic_cast<const Scanner&>(s).Scanned(); }

// Every key and value of the store in dir, which must not be open.
inline std::map<std::string, std::string> Dump(const std::string& dir) {
  std::map<std::string, std::string> out;
  base::Result<std::unique_ptr<store::KVStore>> kv = store::OpenRocksStore(dir, {});
  EXPECT_TRUE(kv.ok()) << kv.error().Text();
  if (!kv.ok()) return out;
  base::Result<std::unique_ptr<store::KVIterator>> it =
      (*kv)->NewIterator(std::string("\x00", 1), std::string("\xff", 1), store::Scan::kLong);
  EXPECT_TRUE(it.ok());
  if (!it.ok()) return out;
  for ((*it)->SeekToFirst(); (*it)->Valid(); (*it)->Next()) {
    out.emplace(std::string((*it)->key()), std::string((*it)->value()));
  }
  EXPECT_TRUE((*it)->status().ok());
  it->reset();
  EXPECT_TRUE((*kv)->Close().ok());
  return out;
}

// Applies batch to the store in dir, which must not be open.
inline void Poke(const std::string& dir, const store::KVBatch& batch) {
  base::Result<std::unique_ptr<store::KVStore>> kv = store::OpenRocksStore(dir, {});
  ASSERT_TRUE(kv.ok()) << kv.error().Text();
  ORVEL_EXPECT_OK((*kv)->Commit(batch, true));
  ORVEL_EXPECT_OK((*kv)->Close());
}

// A store directory and the transports a test opens on it.
class StoreTest : public ::testing::Test {
 protected:
  // The transport over the store in dir_, recording into probe_, with
  // snapshot_file_.
  base::Result<std::unique_ptr<DiskTransport>> Open(
      std::shared_ptr<const EventCodec> codec = nullptr, base::log::Logger logger = {}) {
    if (codec == nullptr) codec = json_;
    base::Result<std::unique_ptr<store::KVStore>> kv = store::OpenRocksStore(dir_, logger);
    if (!kv.ok()) return kv.error();
    return NewDiskTransport(std::make_unique<RecordingStore>(std::move(kv).value(), probe_),
                            std::move(codec), logger, snapshot_file_);
  }

  // Opens t_ (failing the test when it cannot be opened).
  void OpenLog() {
    base::Result<std::unique_ptr<DiskTransport>> t = Open();
    ASSERT_TRUE(t.ok()) << t.error().Text();
    t_ = std::move(t).value();
  }
  void CloseLog() {
    if (t_ != nullptr) {
      ORVEL_EXPECT_OK(t_->Close());
    }
    t_.reset();
  }
  void TearDown() override { CloseLog(); }

  void Append(std::vector<Payload> payloads) {
    base::Result<std::unique_ptr<WriteStream>> w = t_->Writer(ctx_);
    ASSERT_TRUE(w.ok()) << w.error().Text();
    for (Payload& p : payloads) {
      ORVEL_ASSERT_OK((*w)->Write(ctx_, NewEvent(0, kStamp, std::move(p))));
    }
    ORVEL_ASSERT_OK((*w)->Flush(ctx_));
  }

  // Every event from position on, without following.
  std::vector<Event> ReadAll(Position position = {}) {
    std::vector<Event> out;
    base::Result<std::unique_ptr<ReadStream>> s = t_->Reader(ctx_, position);
    EXPECT_TRUE(s.ok()) << s.error().Text();
    if (!s.ok()) return out;
    while ((*s)->Next(ctx_)) out.push_back((*s)->Data());
    EXPECT_TRUE((*s)->Err().ok()) << (*s)->Err().ToString();
    EXPECT_TRUE((*s)->Close().ok());
    return out;
  }

  uint64_t LastSeq() { return t_->LastSeq(ctx_).value(); }

  testutil::TempDir tmp_;
  const std::string dir_ = tmp_.Join("events");
  const std::shared_ptr<const EventCodec> json_ = NewCodec("json").value();
  const std::shared_ptr<StoreProbe> probe_ = std::make_shared<StoreProbe>();
  const base::Context ctx_;
  std::unique_ptr<DiskTransport> t_;
  // Where Open's transport saves snapshots; empty: under the key.
  std::string snapshot_file_;
};

}  // namespace orvel::eventlog::testing
