#pragma once
// The configured outputs and console surfaces: sinks, data sources, panels,
// the availability view and SLOs. Plain immutable records owned by Config.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "absl/time/time.h"
#include "calendar/period.h"
#include "labels/selector.h"
#include "state/enums.h"

namespace orvel::config {

// The part every sink has.
struct SinkCommon {
  std::string input;     // "metrics" or "events"
  std::string selector;  // label-selector text, unparsed; empty: every object
  int64_t batch_size = 0;
  absl::Duration flush_interval;

  friend bool operator==(const SinkCommon&, const SinkCommon&) = default;
};

struct ClickHouseSinkSpec {
  SinkCommon common;
  std::string url;
  std::string table;
  std::string cluster;

  friend bool operator==(const ClickHouseSinkSpec&, const ClickHouseSinkSpec&) = default;
};

struct RemoteWriteSinkSpec {
  SinkCommon common;
  std::string url;
  std::string cursor;  // path of the cursor file

  friend bool operator==(const RemoteWriteSinkSpec&, const RemoteWriteSinkSpec&) = default;
};

struct ArchiveSinkSpec {
  SinkCommon common;
  std::string url;
  int64_t segment_bytes = 0;

  friend bool operator==(const ArchiveSinkSpec&, const ArchiveSinkSpec&) = default;
};

struct HTTPSinkSpec {
  SinkCommon common;
  std::string url;
  std::map<std::string, std::string> headers;
  std::string cursor;

  friend bool operator==(const HTTPSinkSpec&, const HTTPSinkSpec&) = default;
};

struct ExecSinkSpec {
  SinkCommon common;
  std::vector<std::string> command;  // program and arguments
  std::string cursor;

  friend bool operator==(const ExecSinkSpec&, const ExecSinkSpec&) = default;
};

struct FileSinkSpec {
  SinkCommon common;
  std::string path;
  int64_t rotate_bytes = 0;
  std::string cursor;

  friend bool operator==(const FileSinkSpec&, const FileSinkSpec&) = default;
};

struct OTLPSinkSpec {
  SinkCommon common;
  std::string url;
  std::map<std::string, std::string> headers;
  std::string cursor;

  friend bool operator==(const OTLPSinkSpec&, const OTLPSinkSpec&) = default;
};

using SinkSpec = std::variant<ClickHouseSinkSpec, RemoteWriteSinkSpec, ArchiveSinkSpec,
                              HTTPSinkSpec, ExecSinkSpec, FileSinkSpec, OTLPSinkSpec>;

struct ClickHouseDatasourceSpec {
  std::string url;
  std::string table;

  friend bool operator==(const ClickHouseDatasourceSpec&,
                         const ClickHouseDatasourceSpec&) = default;
};

struct PrometheusDatasourceSpec {
  std::string url;

  friend bool operator==(const PrometheusDatasourceSpec&,
                         const PrometheusDatasourceSpec&) = default;
};

using DatasourceSpec = std::variant<ClickHouseDatasourceSpec, PrometheusDatasourceSpec>;

struct SemanticQuery {
  labels::Selector selector;
  std::string raw_selector;  // as written
  std::string metric;
  std::string agg;  // "avg", "max" or "min"

  friend bool operator==(const SemanticQuery&, const SemanticQuery&) = default;
};

struct SQLQuery {
  std::string sql;

  friend bool operator==(const SQLQuery&, const SQLQuery&) = default;
};

struct PromQLQuery {
  std::string promql;

  friend bool operator==(const PromQLQuery&, const PromQLQuery&) = default;
};

using PanelQuery = std::variant<SemanticQuery, SQLQuery, PromQLQuery>;

struct PanelSpec {
  std::string ds;  // data source name
  PanelQuery query;
  absl::Duration range;
  std::string type;  // "line" or "area"

  friend bool operator==(const PanelSpec&, const PanelSpec&) = default;
};

struct AvailabilitySpec {
  std::string ds;
  double target = 0;  // percent; 0 when not written

  friend bool operator==(const AvailabilitySpec&, const AvailabilitySpec&) = default;
};

struct UIConfig {
  std::string datasource;  // the console's default data source; empty for none
  std::map<std::string, PanelSpec> panels;
  std::shared_ptr<const AvailabilitySpec> availability;  // null: no availability view
};

struct SLOSpec {
  std::string name;
  labels::Selector selector;
  double target = 0;           // percent
  calendar::PeriodPtr period;  // null: none
  std::string period_name;     // as written
  bool exclude_downtimes = false;
  std::vector<state::Status> down_statuses;
};

}  // namespace orvel::config
