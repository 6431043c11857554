#pragma once
// What the Livestatus benchmarks share: one query answered and encoded per
// iteration, with the size of the last answer as counters.

#include <benchmark/benchmark.h>

#include <string>

#include "base/error.h"
#include "livestatus/answer.h"
#include "livestatus/query.h"
#include "livestatus/request.h"
#include "livestatus/table.h"

namespace orvel::livestatus::bench {

inline void RunQuery(benchmark::State& st, const Tables& tables, const Query& q) {
  size_t answered = 0, bytes = 0;
  for (auto _ : st) {
    base::Result<QueryResult> r = Execute(tables, q);
    if (!r.ok()) {
      st.SkipWithError("query failed");
      return;
    }
    const std::string body = Encode(q.output_format, *r);
    answered = r->size();
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  st.counters["rows_answered"] = static_cast<double>(answered);
  st.counters["body_bytes"] = static_cast<double>(bytes);
}

}  // namespace orvel::livestatus::bench
