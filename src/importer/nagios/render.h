#pragma once
// The last stage of the import: the drops that need the whole model (hosts
// and services whose check cannot be written, contacts that reach nobody,
// and the parents, policies and dependencies they leave dangling), then the
// model written as CUE text. The model is not changed.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "importer/importer.h"
#include "importer/nagios/model.h"

namespace orvel::importer::nagios {

struct RenderOutcome {
  std::string cue;  // empty for an empty model
  std::vector<importer::Entry> entries;
  int64_t emitted = 0;  // commands, contacts, hosts and services written
  base::Status err;     // the drops that are also errors, joined
};

RenderOutcome RenderModel(const EmitModel& model);

}  // namespace orvel::importer::nagios
