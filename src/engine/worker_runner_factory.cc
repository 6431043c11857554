/*
 * Turns a work request into a runner: the spec is decoded, and every kind but WebAssembly goes
 * straight to engine::NewRunner. For WebAssembly the module comes from a cache that first compares
 * the file's stamp and, if that differs, the digest of its bytes. A request that finds neither
 * matching starts a compilation and publishes it as a shared future, on which later requests for
 * the same bytes wait. One mutex guards the entries but is released while files are read and
 * modules compiled.
 */
#include "engine/worker_runner_factory.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdint>
#include <future>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_cat.h"
#include "base/error.h"
#include "base/file.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/strings.h"
#include "config/check_spec.h"
#include "config/spec_wire.h"
#include "engine/runners.h"
#include "exec/wasm_runner.h"

namespace orvel::engine {
namespace {

using Compiled = base::Result<std::shared_ptr<const exec::WASMModule>>;

// What tells a changed module file from an unchanged one without reading it.
struct FileStamp {
  bool known = false;  // false never equals another stamp
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;

  // Not reflexive: two stamps of a file that could not be examined compare unequal, which forces a
  // read.
  friend bool operator==(const FileStamp& a, const FileStamp& b) {
    return a.known && b.known && a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
           a.mtime_sec == b.mtime_sec && a.mtime_nsec == b.mtime_nsec;
  }
};

FileStamp Stamp(const std::string& path) {
  struct stat st;
  // No error is raised here; the unknown stamp leads Get to read the file, and a failure there is
  // what the caller sees.
  if (stat(path.c_str(), &st) != 0) return FileStamp{};
  return {.known = true,
          .dev = st.st_dev,
          .ino = st.st_ino,
          .size = st.st_size,
          .mtime_sec = st.st_mtim.tv_sec,
          .mtime_nsec = st.st_mtim.tv_nsec};
}

// Returns the 32 raw bytes, not hex text; the length is passed explicitly because a digest may
// contain zero bytes.
std::string SHA256(std::string_view bytes) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), sum, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(sum), len);
}

// One compilation, awaited by every request that wants its module.
struct Flight {
  std::promise<Compiled> promise;
  // Must follow promise, from which it is initialized; it is shared because several requests may
  // read the one result.
  std::shared_future<Compiled> result = promise.get_future().share();
};

class ModuleCache {
 public:
  // The compiled module of the file at path as it is now.
  Compiled Get(const std::string& path) {
    // Stamped before reading: a file replaced in between leaves a stamp
    // that the next request sees differ, so it reads the file again.
    const FileStamp stamp = Stamp(path);
    // Holding the flight itself keeps it alive when its entry is evicted or replaced before the
    // result is read.
    std::shared_ptr<Flight> flight;
    {
      base::MutexLock lock(mu_);
      auto it = entries_.find(path);
      // A hit may find a flight still compiling; the request then waits at the end of Get, without
      // the lock.
      if (it != entries_.end() && it->second.stamp == stamp) {
        it->second.used = ++tick_;
        flight = it->second.flight;
      }
    }
    if (flight == nullptr) {
      base::Result<std::string> bytes = base::ReadFile(path);
      if (!bytes.ok()) {
        base::MutexLock lock(mu_);
        entries_.erase(path);
        return base::Wrap(bytes.error(), absl::StrCat("wasm module ", base::Quote(path)));
      }
      const std::string digest = SHA256(*bytes);
      bool mine = false;
      {
        base::MutexLock lock(mu_);
        // Looked up afresh, since another request may have added, changed or erased the entry
        // while the lock was released for reading.
        auto [it, added] = entries_.try_emplace(path);
        Entry& entry = it->second;
        // Whoever finds no module of these bytes compiles it; the others
        // wait for that one compilation.
        if (added || entry.digest != digest) {
          entry.digest = digest;
          entry.flight = std::make_shared<Flight>();
          mine = true;
        }
        // Also renewed when the bytes are the same: a file merely touched gets a new mtime but an
        // equal digest, so its module is kept and the next request need not read it.
        entry.stamp = stamp;
        // Set before evicting: with the highest tick, this entry cannot be the one that
        // EvictLocked removes.
        entry.used = ++tick_;
        flight = entry.flight;
        EvictLocked();
      }
      if (mine) {
        const Compiled compiled = exec::CompileWASMModule(std::span<const uint8_t>(
            reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
        // Set on failure too, so that waiting requests get the error instead of blocking forever.
        // Only the request that created the flight does this, as a promise accepts just one value.
        flight->promise.set_value(compiled);
        if (!compiled.ok()) {
          base::MutexLock lock(mu_);
          auto it = entries_.find(path);
          // The path may meanwhile hold a newer flight for other bytes; comparing flights keeps
          // this failure from erasing it.
          if (it != entries_.end() && it->second.flight == flight) entries_.erase(it);
        }
      }
    }
    return flight->result.get();
  }

 private:
  struct Entry {
    FileStamp stamp;
    std::string digest;
    std::shared_ptr<Flight> flight;
    uint64_t used = 0;
  };

  void EvictLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    // Each insertion is followed by this call under the same lock, so the map holds at most 33
    // entries here and one scan brings it back to 32.
    while (entries_.size() > kWorkerWASMModules) {
      auto oldest = entries_.begin();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.used < oldest->second.used) oldest = it;
      }
      entries_.erase(oldest);
    }
  }

  base::Mutex mu_;
  absl::flat_hash_map<std::string, Entry> entries_ ABSL_GUARDED_BY(mu_);  // by module path
  // Counts uses rather than time; each use takes a new value, so no two entries tie for the
  // oldest.
  uint64_t tick_ ABSL_GUARDED_BY(mu_) = 0;
};

class WorkerRunnerFactory final : public work::RunnerFactory {
 public:
  WorkerRunnerFactory(std::shared_ptr<const clock::Clock> clk,
                      std::shared_ptr<const exec::HTTPClient> http_client,
                      std::shared_ptr<exec::Diagnostics> diag)
      : clk_(std::move(clk)), http_client_(std::move(http_client)), diag_(std::move(diag)) {}

  // work::RunnerFactory
  base::Result<std::shared_ptr<exec::Runner>> NewRunner(const work::Request& request) override {
    base::Result<config::CheckSpec> spec = config::DecodeSpec(request.type, request.params);
    if (!spec.ok()) return base::Wrap(spec.error(), "engine: worker runner factory");
    const auto* wasm = std::get_if<config::WASMSpec>(&*spec);
    // The qualified name is needed because this method hides the free function of the same name.
    if (wasm == nullptr)
      return engine::NewRunner(clk_, http_client_, diag_, *spec, request.timeout);
    ORVEL_ASSIGN_OR_RETURN(std::shared_ptr<const exec::WASMModule> module,
                           modules_.Get(wasm->module));
    return std::shared_ptr<exec::Runner>(
        exec::NewWASMRunner(clk_, std::move(module), wasm->args, request.timeout));
  }

 private:
  const std::shared_ptr<const clock::Clock> clk_;
  const std::shared_ptr<const exec::HTTPClient> http_client_;
  const std::shared_ptr<exec::Diagnostics> diag_;
  ModuleCache modules_;
};

}  // namespace

std::unique_ptr<work::RunnerFactory> NewWorkerRunnerFactory(
    std::shared_ptr<const clock::Clock> clk, std::shared_ptr<const exec::HTTPClient> http_client,
    std::shared_ptr<exec::Diagnostics> diag) {
  return std::make_unique<WorkerRunnerFactory>(std::move(clk), std::move(http_client),
                                               std::move(diag));
}

}  // namespace orvel::engine
