#pragma once
// Test harness of the deliver tests: a memory event log that refuses appends
// on demand, and the payloads of one kind it holds; the tests' fixed instant.

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "eventlog/event.h"
#include "eventlog/log.h"
#include "eventlog/payload.h"

namespace orvel::deliver::testing {

inline const base::Error kErrRefused("log: disk full");

// 2026-01-01 00:00:00 UTC.
inline base::Time NewYear() {
  return base::Time(absl::FromCivil(absl::CivilSecond(2026, 1, 1, 0, 0, 0), absl::UTCTimeZone()));
}

class RefusingLog final : public eventlog::Log {
 public:
  RefusingLog() : inner_(eventlog::NewLog(eventlog::NewMemoryTransport())) {}

  // While on, every Append fails with kErrRefused and stores nothing.
  void Refuse(bool on) { refuse_ = on; }

  // Every stored event, in log order.
  std::vector<eventlog::Event> Events() {
    const base::Context ctx;
    std::unique_ptr<eventlog::ReadStream> s = inner_->Read(ctx, {.seq = 0});
    std::vector<eventlog::Event> out;
    while (s->Next(ctx)) out.push_back(s->Data());
    s->Close().IgnoreError();
    return out;
  }

  // The stored payloads of kind T, in log order.
  template <class T>
  std::vector<T> Payloads() {
    std::vector<T> out;
    for (const eventlog::Event& e : Events()) {
      if (const T* p = std::get_if<T>(e.payload.get())) out.push_back(*p);
    }
    return out;
  }

  // eventlog::Log
  base::Status Append(const base::Context& ctx, const eventlog::Stamp& stamp,
                      std::vector<eventlog::Payload> payloads) override {
    if (refuse_) return kErrRefused;
    return inner_->Append(ctx, stamp, std::move(payloads));
  }
  base::Status Close() override { return inner_->Close(); }
  eventlog::Durability Durability() const override { return inner_->Durability(); }
  base::Result<uint64_t> LastSeq(const base::Context& ctx) override { return inner_->LastSeq(ctx); }
  base::Result<eventlog::Snapshot> LoadSnapshot(const base::Context& ctx) override {
    return inner_->LoadSnapshot(ctx);
  }
  base::Status SaveSnapshot(const base::Context& ctx, eventlog::Snapshot snapshot) override {
    return inner_->SaveSnapshot(ctx, std::move(snapshot));
  }
  base::Result<std::unique_ptr<eventlog::WriteStream>> Writer(const base::Context& ctx) override {
    return inner_->Writer(ctx);
  }
  std::unique_ptr<eventlog::ReadStream> Read(const base::Context& ctx,
                                             const eventlog::Position& position) override {
    return inner_->Read(ctx, position);
  }

 private:
  std::unique_ptr<eventlog::Log> inner_;
  std::atomic<bool> refuse_{false};
};

}  // namespace orvel::deliver::testing
