#pragma once
// KVStore: the ordered key-value store under the embedded event log, with
// keys in bytewise order, atomic batches committed with or without a sync to
// disk, bounded iterators and point-in-time snapshots. OpenRocksStore gives
// the one on disk; the transport takes any KVStore, so that a test can put a
// recording or failing store in between.
//
//   ORVEL_ASSIGN_OR_RETURN(auto kv, store::OpenRocksStore("/var/lib/events", logger));
//   store::KVBatch b;
//   b.Put(key, value);
//   ORVEL_RETURN_IF_ERROR(kv->Commit(b, /*sync=*/true));
//
// A store may be used from many threads at once; an iterator or snapshot
// belongs to one thread. Iterators and snapshots stay usable after Close:
// the store's files are closed once the last of them is gone.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/result.h"

namespace orvel::eventlog::store {

// The store's folder or one of its files was removed or replaced while the
// store was open: what the store writes from then on could not be found
// again, or would mix with another store's.
inline const base::Error kErrFolderChanged("eventlog: store folder changed");

// A cursor over the keys in [lower, upper) as they were when it was made.
class KVIterator {
 public:
  virtual ~KVIterator() = default;
  virtual void SeekToFirst() = 0;
  virtual void SeekToLast() = 0;
  // To the first key at or after key (none when key is at or past upper).
  virtual void Seek(std::string_view key) = 0;
  virtual void Next() = 0;
  virtual bool Valid() const = 0;
  // Precondition: Valid(). The views last until the iterator moves.
  virtual std::string_view key() const = 0;
  virtual std::string_view value() const = 0;
  // The failure that made the iterator invalid, or ok.
  virtual base::Status status() const = 0;
};

// How an iterator will be used. A long scan (a replay from far back, a pass
// over a whole kind) reads ahead in large pieces and leaves the store's cache
// to short reads, such as a reader at the end of the log.
enum class Scan { kShort, kLong };

// Changes that Commit applies all together or not at all. Keys and values
// are copied into one buffer of the batch, so that a batch of many small
// entries allocates next to nothing once it has grown; Clear keeps the room.
class KVBatch {
 public:
  enum class Op { kPut, kDelete };
  // One change as Commit sees it. The views stay valid until the batch is
  // changed or goes.
  struct Entry {
    Op op;
    std::string_view key;
    std::string_view value;  // empty for a delete and for pieces
    // Set by PutPieces: the value is these one after another.
    std::span<const std::string_view> pieces;
  };

  void Put(std::string_view key, std::string_view value) { Add(Op::kPut, key, value, kNoPieces); }
  // A value in pieces that the batch only points at, so they must outlive
  // the commit: a snapshot record of tens of megabytes goes to the store
  // from where it lies.
  void PutPieces(std::string_view key, std::vector<std::string_view> pieces) {
    Add(Op::kPut, key, {}, pieces_.size());
    pieces_.push_back(std::move(pieces));
  }
  void Delete(std::string_view key) { Add(Op::kDelete, key, {}, kNoPieces); }
  size_t Count() const { return entries_.size(); }
  void Clear() {
    entries_.clear();
    bytes_.clear();
    pieces_.clear();
  }
  // Entry i of Count(), in the order they were added.
  Entry At(size_t i) const {
    const Stored& e = entries_[i];
    Entry out{e.op,
              std::string_view(bytes_).substr(e.at, e.key_size),
              std::string_view(bytes_).substr(e.at + e.key_size, e.value_size),
              {}};
    if (e.pieces != kNoPieces) out.pieces = pieces_[e.pieces];
    return out;
  }
  // The bytes of every key and value (pieces left out).
  size_t Bytes() const {
    size_t n = bytes_.size();
    for (const std::vector<std::string_view>& p : pieces_) {
      for (const std::string_view piece : p) n += piece.size();
    }
    return n;
  }

 private:
  static constexpr size_t kNoPieces = static_cast<size_t>(-1);
  struct Stored {
    Op op;
    size_t at;  // of the key in bytes_, the value right after it
    size_t key_size;
    size_t value_size;
    size_t pieces;  // index into pieces_, or kNoPieces
  };

  void Add(Op op, std::string_view key, std::string_view value, size_t pieces) {
    entries_.push_back({op, bytes_.size(), key.size(), value.size(), pieces});
    bytes_.append(key);
    bytes_.append(value);
  }

  std::vector<Stored> entries_;
  std::string bytes_;
  std::vector<std::vector<std::string_view>> pieces_;
};

// The store frozen at the moment it was taken.
class KVSnapshot {
 public:
  virtual ~KVSnapshot() = default;
  // The value under key as of the snapshot; nullopt when there is none.
  virtual base::Result<std::optional<std::string>> Get(std::string_view key) const = 0;
  // An iterator over [lower, upper) as of the snapshot.
  virtual base::Result<std::unique_ptr<KVIterator>> NewIterator(std::string lower,
                                                                std::string upper,
                                                                Scan scan) const = 0;
};

class KVStore {
 public:
  virtual ~KVStore() = default;
  // The value under key; nullopt when there is none.
  virtual base::Result<std::optional<std::string>> Get(std::string_view key) = 0;
  // Applies every entry of batch atomically, in order. With sync the write
  // is on disk before Commit returns. On failure nothing is applied.
  virtual base::Status Commit(const KVBatch& batch, bool sync) = 0;
  // An iterator over [lower, upper) that sees the store as of now.
  virtual base::Result<std::unique_ptr<KVIterator>> NewIterator(std::string lower,
                                                                std::string upper, Scan scan) = 0;
  virtual base::Result<std::unique_ptr<KVSnapshot>> NewSnapshot() = 0;
  // Whether the files the store lives on are still the ones it opened: ok,
  // or the first change found (base::Is kErrFolderChanged), which every
  // later Commit fails with too. Ok after Close, and for a store that has
  // no files.
  virtual base::Status CheckFiles() { return base::OkStatus(); }
  // Closes the store. Later calls of the store's own operations fail;
  // iterators and snapshots made before go on working. A second Close does
  // nothing.
  virtual base::Status Close() = 0;
};

// Opens the RocksDB store in directory path, creating the directory (mode
// 0750; its parent must exist) and an empty store when there is none. The
// store reports through logger: its informational lines at info (and its
// warnings and errors at their levels); a fatal report is logged at error
// and then ends the process with exit status 1. Fails with
//   eventlog: open store "/var/lib/events": <cause>
// The store watches its folder: the device and inode of the folder and of
// its lock file are compared before every synchronous commit, and those of
// every file the store lives on (tables, journals, manifest; the CURRENT
// file only for being there) by CheckFiles. A change fails with
//   eventlog: store folder "/var/lib/events" changed: <what>
// where <what> is one of
//   the folder is gone: <stat error>
//   the folder was replaced (inode 12 on device 2049, opened as inode 9 on device 2049)
//   file "000012.sst" is gone: <stat error>
//   file "000012.sst" was replaced (inode 14 on device 2049, first seen as inode 13 ...)
base::Result<std::unique_ptr<KVStore>> OpenRocksStore(std::string_view path,
                                                      base::log::Logger logger);

}  // namespace orvel::eventlog::store
