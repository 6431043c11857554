#pragma once
// What the ClickHouse sinks use of a server connection: statements, rows,
// prepared batch inserts. NativeClient is the real one over the native
// protocol; tests may record statements with a fake.

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "platform/clickhouse/clickhouse.h"

namespace orvel::sink::clickhouse {

namespace ch = ::orvel::platform::clickhouse;

class Batch {
 public:
  virtual ~Batch() = default;
  // One row's values in the table's column order.
  virtual base::Status Append(std::span<const ch::Value> row) = 0;
  virtual base::Status Send(const base::Context& ctx) = 0;
  // Ends the insert without any row (after a failed Append).
  virtual base::Status Abort(const base::Context& ctx) = 0;
};

class Client {
 public:
  virtual ~Client() = default;
  virtual ch::ServerInfo Server() const = 0;
  virtual base::Status Exec(const base::Context& ctx, std::string_view stmt) = 0;
  virtual base::Result<std::vector<std::vector<ch::Cell>>> Query(const base::Context& ctx,
                                                                 std::string_view stmt) = 0;
  virtual base::Result<std::unique_ptr<Batch>> PrepareBatch(const base::Context& ctx,
                                                            std::string_view stmt) = 0;
  virtual base::Status Close() = 0;
};

// The Client over a native-protocol connection, which it owns.
std::unique_ptr<Client> NewNativeClient(std::unique_ptr<ch::Conn> conn);

}  // namespace orvel::sink::clickhouse
