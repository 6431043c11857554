/*
 * Hands sealed segments to their final place and lists what is there. Both stores filter listings
 * through ParseSealedName, so foreign names never reach the caller. The S3 store's Seal uses its
 * own List to detect a taken name before it uploads.
 */
#include "archive/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "absl/strings/str_cat.h"
#include "archive/segment_format.h"
#include "base/file.h"
#include "base/strings.h"

namespace orvel::archive {

base::Error SegmentExistsError(const std::string& name) {
  return base::Error(absl::StrCat("archive: sealed segment ", base::Quote(name),
                                  " already exists: sequence numbers restarted"));
}

base::Status LocalStore::Seal(const base::Context&, const std::string&, const std::string&,
                              Handover) {
  return base::OkStatus();
}

base::Result<std::vector<std::string>> LocalStore::List(const base::Context&) {
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) {
    return base::Wrap(base::PathError("open", dir_, errno), "archive: list local store");
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    if (!ParseSealedName(e->d_name)) continue;
    bool dir = e->d_type == DT_DIR;
    // Some file systems leave the type unknown, so it is looked up. Links are not followed: a link
    // counts as a file even when it points to a folder.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (!dir) names.emplace_back(e->d_name);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) {
    return base::Wrap(base::PathError("read", dir_, err), "archive: list local store");
  }
  return names;
}

base::Status S3Store::Seal(const base::Context& ctx, const std::string& path,
                           const std::string& name, Handover how) {
  // The put would replace an object of the same name, so the check has to come before it. A failed
  // listing also stops the upload.
  if (how == Handover::kNew) {
    ORVEL_ASSIGN_OR_RETURN(const std::vector<std::string> held, List(ctx));
    if (std::find(held.begin(), held.end(), name) != held.end()) return SegmentExistsError(name);
  }
  if (base::Status st = client_->PutObject(ctx, bucket_, prefix_ + name, path); !st.ok()) {
    return base::Wrap(st, absl::StrCat("archive: s3: put ", base::Quote(name)));
  }
  // Removed only after the put succeeded, so a failed upload keeps the local copy. If the removal
  // fails the object is already stored, and another kNew call that lists it is refused.
  if (::unlink(path.c_str()) != 0) {
    return base::Wrap(base::PathError("remove", path, errno),
                      absl::StrCat("archive: s3: remove local ", base::Quote(path)));
  }
  return base::OkStatus();
}

base::Result<std::vector<std::string>> S3Store::List(const base::Context& ctx) {
  base::Result<std::vector<std::string>> keys = client_->ListObjects(ctx, bucket_, prefix_);
  if (!keys.ok()) return base::Wrap(keys.error(), "archive: s3: list");
  std::vector<std::string> names;
  for (const std::string& key : *keys) {
    if (!key.starts_with(prefix_)) continue;
    std::string name = key.substr(prefix_.size());
    // With prefix "a/", key "a/b/events-..." leaves "b/events-...", which does not parse, so
    // deeper keys drop out.
    if (ParseSealedName(name)) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace orvel::archive
