#include "sink/cursor.h"

#include "absl/strings/str_cat.h"
#include "base/file.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace orvel::sink {

base::Result<uint64_t> CursorFile::Load() {
  base::Result<std::string> text = base::ReadFile(path_);
  if (!text.ok()) {
    if (base::Is(text.error(), base::kErrNotExist)) return uint64_t{0};
    return base::Wrap(text.error(), "sink: cursor: read");
  }
  base::Result<uint64_t> seq = base::ParseUint64(base::TrimSpace(*text));
  if (!seq.ok()) {
    return base::Wrap(seq.error(), absl::StrCat("sink: cursor: parse ", base::Quote(path_)));
  }
  return *seq;
}

base::Status CursorFile::Store(uint64_t seq) {
  return base::Wrap(base::WriteFileAtomic(path_, absl::StrCat(seq), 0644), "sink: cursor: store");
}

}  // namespace orvel::sink
