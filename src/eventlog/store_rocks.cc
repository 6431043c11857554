#include "eventlog/store_rocks.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/strings/str_format.h"
#include "base/file.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "eventlog/store_format.h"
#include "eventlog/store_kv.h"
#include "rocksdb/db.h"
#include "rocksdb/iterator.h"
#include "rocksdb/metadata.h"
#include "rocksdb/options.h"
#include "rocksdb/slice.h"
#include "rocksdb/slice_transform.h"
#include "rocksdb/snapshot.h"
#include "rocksdb/write_batch.h"

namespace orvel::eventlog::store {
namespace {

std::string VFormat(const char* format, va_list ap) {
  char buf[512];
  va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(buf, sizeof buf, format, copy);
  va_end(copy);
  if (n < 0) return format;
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

// CheckFiles holds file deletions off around GetLiveFilesStorageInfo, which
// holds them off again inside; RocksDB warns of each nested hold and
// release ("File Deletions Disabled, but already disabled", "File
// Deletions Enable, but not really enabled"), every few seconds. They say
// nothing an operator must act on, so they stay in LOG.
bool IsOwnNesting(const char* format) {
  return std::strstr(format, "File Deletions Disabled, but already disabled") != nullptr ||
         std::strstr(format, "File Deletions Enable, but not really enabled") != nullptr;
}

class DiskLogger final : public rocksdb::Logger {
 public:
  DiskLogger(base::log::Logger logger, std::shared_ptr<rocksdb::Logger> file)
      : logger_(std::move(logger)), file_(std::move(file)) {}

  void LogHeader(const char* format, va_list ap) override {
    if (file_ != nullptr) file_->LogHeader(format, ap);
  }
  void Logv(const char* format, va_list ap) override {
    Report(rocksdb::InfoLogLevel::INFO_LEVEL, format, ap);
  }
  void Logv(const rocksdb::InfoLogLevel level, const char* format, va_list ap) override {
    if (level < GetInfoLogLevel()) return;
    Report(level, format, ap);
  }
  void Flush() override {
    if (file_ != nullptr) file_->Flush();
  }

 private:
  rocksdb::Status CloseImpl() override {
    return file_ != nullptr ? file_->Close() : rocksdb::Status::OK();
  }

  // Everything goes to the store's own LOG, as RocksDB keeps it; only what
  // an operator must act on reaches the process's log.
  void Report(rocksdb::InfoLogLevel level, const char* format, va_list ap) {
    if (file_ != nullptr) {
      va_list copy;
      va_copy(copy, ap);
      file_->Logv(level, format, copy);
      va_end(copy);
    }
    if (level < rocksdb::InfoLogLevel::WARN_LEVEL || IsOwnNesting(format)) return;
    const std::string msg = VFormat(format, ap);
    switch (level) {
      case rocksdb::InfoLogLevel::WARN_LEVEL:
        logger_.Warn(msg, {{"source", "rocksdb"}});
        return;
      case rocksdb::InfoLogLevel::FATAL_LEVEL:
        logger_.Error(msg, {{"source", "rocksdb"}});
        if (file_ != nullptr) file_->Flush();
        // The store cannot go on; nothing that runs at exit may touch it.
        std::_Exit(1);
      default:
        logger_.Error(msg, {{"source", "rocksdb"}});
        return;
    }
  }

  const base::log::Logger logger_;
  const std::shared_ptr<rocksdb::Logger> file_;
};

// Keys arrive in runs that only grow (events by number, each type's index
// entries by number, the last sequence number over and over), interleaved.
// Without a hint per run every insert walks the memtable's skip list from
// the top, since the one insert position RocksDB keeps is always another
// run's; measured at more than half the committer's instructions.
class AppendRunHint final : public rocksdb::SliceTransform {
 public:
  const char* Name() const override { return "orvel.AppendRun"; }
  rocksdb::Slice Transform(const rocksdb::Slice& key) const override {
    const std::string_view run = AppendRun({key.data(), key.size()});
    return {run.data(), run.size()};
  }
  bool InDomain(const rocksdb::Slice& key) const override {
    return !AppendRun({key.data(), key.size()}).empty();
  }
};

base::Error StoreError(const rocksdb::Status& st) { return base::Error(st.ToString()); }

inline const base::Error kErrStoreClosed("eventlog: store closed");

// Read ahead by long scans; measured on a replay of the whole log, where it
// and keeping the blocks out of the cache gain about a third.
constexpr size_t kLongScanReadahead = 2 << 20;

rocksdb::Slice ToSlice(std::string_view s) { return {s.data(), s.size()}; }
std::string_view FromSlice(const rocksdb::Slice& s) { return {s.data(), s.size()}; }

// The open database and the count of its users (iterators, snapshots and
// calls in progress). Close marks it closed; the database itself closes when
// the last user is gone, so no iterator ever outlives it.
class Database {
 public:
  Database(std::unique_ptr<rocksdb::DB> db, base::log::Logger logger, std::string path)
      : db_(std::move(db)), logger_(std::move(logger)), path_(std::move(path)) {}

  // The database for one more user, or null once closed.
  rocksdb::DB* Acquire() {
    base::MutexLock lock(mu_);
    if (closed_) return nullptr;
    ++users_;
    return db_.get();
  }

  void Release() {
    std::unique_ptr<rocksdb::DB> last;
    {
      base::MutexLock lock(mu_);
      if (--users_ == 0 && closed_) last = std::move(db_);
    }
    if (last == nullptr) return;
    if (base::Status st = CloseDB(std::move(last)); !st.ok()) {
      logger_.Error("eventlog: close store", {{"path", path_}, {"error", st}});
    }
  }

  // Closes now when nobody uses the database, else when the last user goes.
  base::Status Close() {
    std::unique_ptr<rocksdb::DB> now;
    {
      base::MutexLock lock(mu_);
      if (closed_) return base::OkStatus();
      closed_ = true;
      if (users_ == 0) now = std::move(db_);
    }
    if (now == nullptr) return base::OkStatus();
    return CloseDB(std::move(now));
  }

 private:
  static base::Status CloseDB(std::unique_ptr<rocksdb::DB> db) {
    const rocksdb::Status st = db->Close();
    db.reset();
    if (!st.ok()) return base::Wrap(StoreError(st), "eventlog: close store");
    return base::OkStatus();
  }

  base::Mutex mu_;
  std::unique_ptr<rocksdb::DB> db_ ABSL_GUARDED_BY(mu_);
  int users_ ABSL_GUARDED_BY(mu_) = 0;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  const base::log::Logger logger_;
  const std::string path_;
};

// One use of the database, released when it goes.
class Use {
 public:
  explicit Use(std::shared_ptr<Database> d) : d_(std::move(d)), db_(d_->Acquire()) {}
  ~Use() {
    if (db_ != nullptr) d_->Release();
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  rocksdb::DB* db() const { return db_; }
  const std::shared_ptr<Database>& database() const { return d_; }

 private:
  std::shared_ptr<Database> d_;
  rocksdb::DB* db_;
};

// A snapshot, released when its last holder (the snapshot or an iterator
// of it) goes.
struct SnapshotHold {
  explicit SnapshotHold(std::shared_ptr<Database> d) : use(std::move(d)) {}
  ~SnapshotHold() {
    if (snapshot != nullptr) use.db()->ReleaseSnapshot(snapshot);
  }
  Use use;
  const rocksdb::Snapshot* snapshot = nullptr;
};

class RocksIterator final : public KVIterator {
 public:
  // Members are set up in an order that lets the iterator go before its
  // bounds, snapshot and use of the database.
  RocksIterator(std::shared_ptr<Database> d, std::shared_ptr<SnapshotHold> snap, std::string lower,
                std::string upper, Scan scan)
      : use_(std::move(d)),
        snap_(std::move(snap)),
        scan_(scan),
        lower_(std::move(lower)),
        upper_(std::move(upper)),
        lower_slice_(ToSlice(lower_)),
        upper_slice_(ToSlice(upper_)) {}

  // False when the database is closed.
  bool Open() {
    if (use_.db() == nullptr) return false;
    rocksdb::ReadOptions ro;
    ro.iterate_lower_bound = &lower_slice_;
    ro.iterate_upper_bound = &upper_slice_;
    if (snap_ != nullptr) ro.snapshot = snap_->snapshot;
    if (scan_ == Scan::kLong) {
      // Large reads cut the number of calls into the file system, and a
      // scan of the whole log would only push useful blocks out of the
      // cache.
      ro.readahead_size = kLongScanReadahead;
      ro.fill_cache = false;
    }
    it_.reset(use_.db()->NewIterator(ro));
    return true;
  }

  void SeekToFirst() override { it_->SeekToFirst(); }
  void SeekToLast() override { it_->SeekToLast(); }
  void Seek(std::string_view key) override { it_->Seek(ToSlice(key)); }
  void Next() override { it_->Next(); }
  bool Valid() const override { return it_->Valid(); }
  std::string_view key() const override { return FromSlice(it_->key()); }
  std::string_view value() const override { return FromSlice(it_->value()); }
  base::Status status() const override {
    const rocksdb::Status st = it_->status();
    if (st.ok()) return base::OkStatus();
    return StoreError(st);
  }

 private:
  Use use_;
  const std::shared_ptr<SnapshotHold> snap_;
  const Scan scan_;
  const std::string lower_;
  const std::string upper_;
  const rocksdb::Slice lower_slice_;
  const rocksdb::Slice upper_slice_;
  std::unique_ptr<rocksdb::Iterator> it_;
};

base::Result<std::unique_ptr<KVIterator>> MakeIterator(std::shared_ptr<Database> d,
                                                       std::shared_ptr<SnapshotHold> snap,
                                                       std::string lower, std::string upper,
                                                       Scan scan) {
  auto it = std::make_unique<RocksIterator>(std::move(d), std::move(snap), std::move(lower),
                                            std::move(upper), scan);
  if (!it->Open()) return kErrStoreClosed;
  return std::unique_ptr<KVIterator>(std::move(it));
}

base::Result<std::optional<std::string>> GetValue(rocksdb::DB* db, const rocksdb::ReadOptions& ro,
                                                  std::string_view key) {
  std::string value;
  const rocksdb::Status st = db->Get(ro, ToSlice(key), &value);
  if (st.IsNotFound()) return std::optional<std::string>();
  if (!st.ok()) return StoreError(st);
  return std::optional<std::string>(std::move(value));
}

class RocksSnapshot final : public KVSnapshot {
 public:
  explicit RocksSnapshot(std::shared_ptr<SnapshotHold> hold) : hold_(std::move(hold)) {}

  base::Result<std::optional<std::string>> Get(std::string_view key) const override {
    rocksdb::ReadOptions ro;
    ro.snapshot = hold_->snapshot;
    return GetValue(hold_->use.db(), ro, key);
  }

  base::Result<std::unique_ptr<KVIterator>> NewIterator(std::string lower, std::string upper,
                                                        Scan scan) const override {
    return MakeIterator(hold_->use.database(), hold_, std::move(lower), std::move(upper), scan);
  }

 private:
  const std::shared_ptr<SnapshotHold> hold_;
};

// The device and inode a path names.
struct FileID {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const FileID&, const FileID&) = default;
};

std::string Describe(const FileID& id) {
  return absl::StrFormat("inode %d on device %d", id.ino, id.dev);
}

// Keeps a store to the folder it was opened in. Files that are unlinked
// while open take every write without complaint, so a removed folder would
// swallow what follows until the next start finds an empty store, and a
// folder replaced by another would get new files beside none of the old.
// The first change found stays the answer.
class FolderWatch {
 public:
  // The folder and its lock file as they are now.
  static base::Result<std::unique_ptr<FolderWatch>> Open(std::string dir) {
    const std::string lock = dir + "/LOCK";
    base::Result<FileID> folder = Stat(dir);
    if (!folder.ok()) return folder.error();
    base::Result<FileID> locked = Stat(lock);
    if (!locked.ok()) return locked.error();
    return std::unique_ptr<FolderWatch>(new FolderWatch(std::move(dir), lock, *folder, *locked));
  }

  // The folder and its lock file, cheap enough for every sync.
  base::Status Quick() {
    ORVEL_RETURN_IF_ERROR(Failed());
    ORVEL_RETURN_IF_ERROR(Same("the folder", dir_, folder_));
    return Same("file \"LOCK\"", lock_path_, lock_);
  }

  // And every file of live: present, and the same file as when first seen
  // (CURRENT, which the store replaces by a rename, only present).
  base::Status Deep(const std::vector<rocksdb::LiveFileStorageInfo>& live) {
    ORVEL_RETURN_IF_ERROR(Quick());
    std::map<std::string, FileID> seen;
    base::MutexLock lock(mu_);
    for (const rocksdb::LiveFileStorageInfo& f : live) {
      const std::string path = f.directory + "/" + f.relative_filename;
      const std::string what = "file " + base::Quote(f.relative_filename);
      base::Result<FileID> id = Stat(path);
      if (!id.ok()) return FailLocked(Changed(what + " is gone: " + id.error().Text()));
      if (f.file_type == rocksdb::kCurrentFile) continue;
      if (auto known = files_.find(path); known != files_.end() && known->second != *id) {
        return FailLocked(Changed(absl::StrFormat("%s was replaced (%s, first seen as %s)", what,
                                                  Describe(*id), Describe(known->second))));
      }
      seen.emplace(path, *id);
    }
    files_ = std::move(seen);
    return base::OkStatus();
  }

  base::Status Failed() {
    base::MutexLock lock(mu_);
    if (failed_) return *failed_;
    return base::OkStatus();
  }

 private:
  FolderWatch(std::string dir, std::string lock_path, FileID folder, FileID lock)
      : dir_(std::move(dir)), lock_path_(std::move(lock_path)), folder_(folder), lock_(lock) {}

  static base::Result<FileID> Stat(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return base::PathError("stat", path, errno);
    return FileID{st.st_dev, st.st_ino};
  }

  base::Error Changed(std::string_view what) const {
    return base::Error::Wrapping(
        absl::StrFormat("eventlog: store folder %s changed: %s", base::Quote(dir_), what),
        {kErrFolderChanged});
  }

  base::Status Same(std::string_view what, const std::string& path, const FileID& want) {
    base::Result<FileID> id = Stat(path);
    if (!id.ok()) return Fail(Changed(std::string(what) + " is gone: " + id.error().Text()));
    if (*id == want) return base::OkStatus();
    return Fail(Changed(absl::StrFormat("%s was replaced (%s, opened as %s)", what, Describe(*id),
                                        Describe(want))));
  }

  base::Error Fail(base::Error err) {
    base::MutexLock lock(mu_);
    return FailLocked(std::move(err));
  }
  base::Error FailLocked(base::Error err) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (!failed_) failed_ = std::move(err);
    return *failed_;
  }

  const std::string dir_;
  const std::string lock_path_;
  const FileID folder_;
  const FileID lock_;
  base::Mutex mu_;
  std::optional<base::Error> failed_ ABSL_GUARDED_BY(mu_);
  // Each live file as first seen, by path.
  std::map<std::string, FileID> files_ ABSL_GUARDED_BY(mu_);
};

class RocksStore final : public KVStore {
 public:
  RocksStore(std::shared_ptr<Database> d, std::unique_ptr<FolderWatch> watch)
      : d_(std::move(d)), watch_(std::move(watch)) {}
  ~RocksStore() override { Close().IgnoreError(); }

  base::Result<std::optional<std::string>> Get(std::string_view key) override {
    const Use use(d_);
    if (use.db() == nullptr) return kErrStoreClosed;
    return GetValue(use.db(), rocksdb::ReadOptions(), key);
  }

  base::Status Commit(const KVBatch& batch, bool sync) override {
    if (base::Status st = sync ? watch_->Quick() : watch_->Failed(); !st.ok()) return st;
    if (batch.Bytes() < kLargeBatch) {
      rocksdb::WriteBatch wb(batch.Bytes() + kBatchOverhead * (batch.Count() + 1));
      return Write(batch, sync, wb);
    }
    // A large batch (a snapshot) is built in the buffer the last one left:
    // filling tens of megabytes of fresh memory costs more than the disk.
    base::MutexLock lock(large_mu_);
    large_.Clear();
    return Write(batch, sync, large_);
  }

  base::Result<std::unique_ptr<KVIterator>> NewIterator(std::string lower, std::string upper,
                                                        Scan scan) override {
    return MakeIterator(d_, nullptr, std::move(lower), std::move(upper), scan);
  }

  base::Result<std::unique_ptr<KVSnapshot>> NewSnapshot() override {
    auto hold = std::make_shared<SnapshotHold>(d_);
    if (hold->use.db() == nullptr) return kErrStoreClosed;
    hold->snapshot = hold->use.db()->GetSnapshot();
    return std::unique_ptr<KVSnapshot>(std::make_unique<RocksSnapshot>(std::move(hold)));
  }

  base::Status CheckFiles() override {
    const Use use(d_);
    if (use.db() == nullptr) return base::OkStatus();
    ORVEL_RETURN_IF_ERROR(watch_->Quick());
    // Held off while the files are looked at, so that one the store has
    // just deleted as obsolete is not taken for one removed under it.
    if (rocksdb::Status st = use.db()->DisableFileDeletions(); !st.ok()) {
      return base::Wrap(StoreError(st), "eventlog: list store files");
    }
    rocksdb::LiveFilesStorageInfoOptions opts;
    opts.wal_size_for_flush = std::numeric_limits<uint64_t>::max();  // never flush for this
    std::vector<rocksdb::LiveFileStorageInfo> live;
    base::Status checked;
    if (rocksdb::Status st = use.db()->GetLiveFilesStorageInfo(opts, &live); !st.ok()) {
      checked = base::Wrap(StoreError(st), "eventlog: list store files");
    } else {
      checked = watch_->Deep(live);
    }
    if (rocksdb::Status st = use.db()->EnableFileDeletions(/*force=*/false); !st.ok()) {
      return base::Join(checked, base::Wrap(StoreError(st), "eventlog: list store files"));
    }
    return checked;
  }

  base::Status Close() override { return d_->Close(); }

 private:
  // Batches of at least this many bytes reuse large_.
  static constexpr size_t kLargeBatch = 1 << 20;
  // What a WriteBatch adds to an entry's bytes (a tag and two varint
  // lengths) and to the whole (its header), at most: reserved up front,
  // its buffer never grows on the way.
  static constexpr size_t kBatchOverhead = 12;

  base::Status Write(const KVBatch& batch, bool sync, rocksdb::WriteBatch& wb) {
    std::vector<rocksdb::Slice> parts;
    for (size_t i = 0; i < batch.Count(); ++i) {
      const KVBatch::Entry e = batch.At(i);
      rocksdb::Status st;
      if (e.op == KVBatch::Op::kDelete) {
        st = wb.Delete(ToSlice(e.key));
      } else if (e.pieces.empty()) {
        st = wb.Put(ToSlice(e.key), ToSlice(e.value));
      } else {
        parts.assign(e.pieces.size(), {});
        for (size_t j = 0; j < e.pieces.size(); ++j) parts[j] = ToSlice(e.pieces[j]);
        const rocksdb::Slice key = ToSlice(e.key);
        st = wb.Put(rocksdb::SliceParts(&key, 1),
                    rocksdb::SliceParts(parts.data(), static_cast<int>(parts.size())));
      }
      if (!st.ok()) return StoreError(st);
    }
    const Use use(d_);
    if (use.db() == nullptr) return kErrStoreClosed;
    rocksdb::WriteOptions wo;
    wo.sync = sync;
    const rocksdb::Status st = use.db()->Write(wo, &wb);
    if (!st.ok()) return StoreError(st);
    return base::OkStatus();
  }

  const std::shared_ptr<Database> d_;
  const std::unique_ptr<FolderWatch> watch_;
  base::Mutex large_mu_;
  rocksdb::WriteBatch large_ ABSL_GUARDED_BY(large_mu_);
};

}  // namespace

std::shared_ptr<rocksdb::Logger> NewDiskLogger(base::log::Logger logger,
                                               std::shared_ptr<rocksdb::Logger> file) {
  return std::make_shared<DiskLogger>(std::move(logger), std::move(file));
}

base::Result<std::unique_ptr<KVStore>> OpenRocksStore(std::string_view path,
                                                      base::log::Logger logger) {
  const std::string dir(path);
  const std::string what = absl::StrFormat("eventlog: open store %s", base::Quote(path));
  if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) {
    return base::Wrap(base::PathError("mkdir", dir, errno), what);
  }
  rocksdb::Options options;
  // A directory without a store gets an empty one.
  options.create_if_missing = true;
  // Events are small and written in order, so a quarter of the default
  // write buffer flushes just as well; the default's two buffers of 64 MiB
  // held the largest part of a busy engine's resident size.
  options.write_buffer_size = 16 << 20;
  options.memtable_insert_with_hint_prefix_extractor = std::make_shared<AppendRunHint>();
  // RocksDB's own LOG file in the store's folder, made as RocksDB makes
  // it when given no logger.
  std::shared_ptr<rocksdb::Logger> file_log;
  if (const rocksdb::Status st = rocksdb::CreateLoggerFromOptions(dir, options, &file_log);
      !st.ok()) {
    return base::Wrap(StoreError(st), what);
  }
  options.info_log = NewDiskLogger(logger, std::move(file_log));
  rocksdb::DB* raw = nullptr;
  const rocksdb::Status st = rocksdb::DB::Open(options, dir, &raw);
  if (!st.ok()) return base::Wrap(StoreError(st), what);
  auto d = std::make_shared<Database>(std::unique_ptr<rocksdb::DB>(raw), std::move(logger), dir);
  base::Result<std::unique_ptr<FolderWatch>> watch = FolderWatch::Open(dir);
  if (!watch.ok()) {
    const base::Status closed = d->Close();
    return base::Wrap(closed.ok() ? watch.error() : base::Join(watch.error(), closed.error()),
                      what);
  }
  return std::unique_ptr<KVStore>(
      std::make_unique<RocksStore>(std::move(d), std::move(watch).value()));
}

}  // namespace orvel::eventlog::store
