#pragma once
// The adapter through which RocksDB reports to the process's logger. Only
// the RocksDB store (store_kv.h) and its tests include this header.

#include <memory>

#include "base/log.h"
#include "rocksdb/env.h"

namespace orvel::eventlog::store {

// A RocksDB logger over logger. Each report is formatted printf-style and
// logged as a record's message: informational and header reports at info,
// warnings at warn, errors at error, debug reports at debug. A fatal report
// is logged at error and then ends the process at once with exit status 1.
// Reports below RocksDB's info level are dropped, as RocksDB's own logger
// does.
std::shared_ptr<rocksdb::Logger> NewDiskLogger(base::log::Logger logger);

}  // namespace orvel::eventlog::store
