#pragma once
// The adapter through which RocksDB reports to the process's logger. Only
// the RocksDB store (store_kv.h) and its tests include this header.

#include <memory>

#include "base/log.h"
#include "rocksdb/env.h"

namespace orvel::eventlog::store {

// A RocksDB logger that hands every report to file (RocksDB's own "LOG" in
// the store's folder; null drops them) and only warnings and errors also to
// logger, formatted printf-style as a record's message with the field
// source "rocksdb": warnings at warn, errors at error. A fatal report is
// logged at error and then ends the process at once with exit status 1.
// The warnings RocksDB gives of the store's own nested hold on file
// deletions stay in file. Reports below RocksDB's info level are dropped,
// as RocksDB's own logger does.
std::shared_ptr<rocksdb::Logger> NewDiskLogger(base::log::Logger logger,
                                               std::shared_ptr<rocksdb::Logger> file);

}  // namespace orvel::eventlog::store
