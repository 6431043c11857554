/*
 * Adapts a native ClickHouse connection to the Client and Batch interfaces that the outputs work
 * with. Most calls pass straight through to the wrapped object, and their errors come back
 * unchanged. PrepareBatch wraps the connection's batch in a NativeBatch, which the caller then
 * fills and ends with Send or Abort.
 */
#include "sink/clickhouse/client.h"

namespace orvel::sink::clickhouse {
namespace {

class NativeBatch final : public Batch {
 public:
  explicit NativeBatch(std::unique_ptr<ch::Batch> b) : b_(std::move(b)) {}
  base::Status Append(std::span<const ch::Value> row) override { return b_->Append(row); }
  base::Status Send(const base::Context& ctx) override { return b_->Send(ctx); }
  base::Status Abort(const base::Context& ctx) override { return b_->Abort(ctx); }

 private:
  std::unique_ptr<ch::Batch> b_;
};

class NativeClient final : public Client {
 public:
  explicit NativeClient(std::unique_ptr<ch::Conn> conn) : conn_(std::move(conn)) {}
  ch::ServerInfo Server() const override { return conn_->Server(); }
  base::Status Exec(const base::Context& ctx, std::string_view stmt) override {
    return conn_->Exec(ctx, stmt);
  }
  base::Result<std::vector<std::vector<ch::Cell>>> Query(const base::Context& ctx,
                                                         std::string_view stmt) override {
    ORVEL_ASSIGN_OR_RETURN(ch::Rows rows, conn_->Query(ctx, stmt));
    // The cells are copied because the cursor rows ends with this call, while the caller keeps the
    // result. A result set without rows gives an empty vector, not an error.
    std::vector<std::vector<ch::Cell>> out;
    while (rows.Next()) out.emplace_back(rows.Row().begin(), rows.Row().end());
    return out;
  }
  base::Result<std::unique_ptr<Batch>> PrepareBatch(const base::Context& ctx,
                                                    std::string_view stmt) override {
    ORVEL_ASSIGN_OR_RETURN(std::unique_ptr<ch::Batch> b, conn_->PrepareBatch(ctx, stmt));
    return std::unique_ptr<Batch>(new NativeBatch(std::move(b)));
  }
  base::Status Close() override { return conn_->Close(); }

 private:
  std::unique_ptr<ch::Conn> conn_;
};

}  // namespace

std::unique_ptr<Client> NewNativeClient(std::unique_ptr<ch::Conn> conn) {
  return std::make_unique<NativeClient>(std::move(conn));
}

}  // namespace orvel::sink::clickhouse
