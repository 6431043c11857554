#pragma once
// The snapshot file beside an embedded store: written whole or not at all,
// through a temporary file in the same folder that is renamed into place.

#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/result.h"

namespace orvel::eventlog::detail {

// Replaces the file at path with the pieces written one after another. The
// bytes go to a temporary file beside it (".<name>.tmp-<pid>-<n>"), whose
// data is synced before it is renamed over path, so that after a crash path
// holds the old or the new content. The folder is not synced: a rename lost
// in a crash leaves the older snapshot, which a start still uses (it only
// replays more of the log). On failure path is unchanged and the temporary
// file removed; errors are those of base::WriteFileAtomic, which this is
// with the folder left unsynced.
base::Status WriteSnapshotFile(const std::string& path,
                               const std::vector<std::string_view>& pieces);

// Removes the temporary files WriteSnapshotFile (or base::WriteFileAtomic)
// leaves beside path when a crash cuts a save short, logging each at info as
// "eventlog: removed unfinished snapshot file" with "path". Call only while
// no save to path runs: the store's lock keeps other processes away.
void RemoveUnfinishedSnapshotFiles(const std::string& path, const base::log::Logger& logger);

}  // namespace orvel::eventlog::detail
