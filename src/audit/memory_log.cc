/*
 * Keeps the newest records in a fixed ring of slots, with one mutex around both appending and
 * reading. Append fills free slots first and then overwrites the oldest; Read walks back from the
 * newest and returns copies.
 */
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "audit/log.h"
#include "base/mutex.h"

namespace orvel::audit {
namespace {

class MemoryLog final : public Log {
 public:
  explicit MemoryLog(int capacity) : capacity_(capacity > 0 ? static_cast<size_t>(capacity) : 0) {
    records_.resize(capacity_);
  }

  base::Status Append(const base::Context&, const Record& record) override {
    base::MutexLock lock(mu_);
    // Must come first, since the modulo below would divide by zero.
    if (capacity_ == 0) return base::OkStatus();
    if (count_ < capacity_) {
      records_[(start_ + count_) % capacity_] = record;
      ++count_;
    } else {
      // When full, the oldest slot takes the new record and start_ moves on: with capacity 3 and
      // start_ 2, slot 2 is overwritten and start_ becomes 0.
      records_[start_] = record;
      start_ = (start_ + 1) % capacity_;
    }
    return base::OkStatus();
  }

  base::Result<std::vector<Record>> Read(const base::Context&, const base::Time& since,
                                         int limit) const override {
    base::MutexLock lock(mu_);
    std::vector<Record> out;
    for (size_t n = count_; n-- > 0;) {
      const Record& r = records_[(start_ + n) % capacity_];
      // Stops rather than skips, so older-stamped records end the walk.
      if (!since.IsZero() && r.at.Before(since)) break;
      out.push_back(r);
      if (limit > 0 && out.size() == static_cast<size_t>(limit)) break;
    }
    return out;
  }

  base::Status Close() override { return base::OkStatus(); }

 private:
  const size_t capacity_;
  mutable base::Mutex mu_;
  std::vector<Record> records_ ABSL_GUARDED_BY(mu_);  // capacity_ slots
  size_t start_ ABSL_GUARDED_BY(mu_) = 0;             // slot of the oldest record
  size_t count_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace

std::unique_ptr<Log> NewMemoryLog(int capacity) { return std::make_unique<MemoryLog>(capacity); }

}  // namespace orvel::audit
