#pragma once
// Archive: every event of the log, in order, as compressed segment files in
// a local folder or an S3 bucket, that survives crashes. It is the Applier
// of a follower: events go to a plain partial segment in the spool folder,
// which is sealed (compressed) and handed to the store once it has grown
// past the segment size. Recover, before the first Apply, seals what a crash
// left and tells where to resume.
//
//   ORVEL_ASSIGN_OR_RETURN(auto arc, archive::Open(url, codec, clk));
//   ORVEL_ASSIGN_OR_RETURN(uint64_t done, arc->Recover(ctx));
//   ... a follower from {.seq = done} applies events to *arc ...
//   arc->Close();
//
// Apply, Recover and Close may come from different threads; they take turns
// on one lock, and a seal (compression and upload) holds it.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/time/time.h"
#include "archive/store.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "clock/clock.h"
#include "eventlog/follower.h"
#include "eventlog/json_codec.h"
#include "platform/s3/sigv4.h"

namespace orvel::archive {

class Archive;

// An option of NewArchive and Open, applied in the order given.
struct ArchiveOption {
  std::function<void(Archive&)> apply;
};

// The uncompressed size at which a segment is sealed (at the next flush);
// 64 MiB when not given.
ArchiveOption WithSegmentBytes(uint64_t n);

class Archive final : public eventlog::Applier {
 public:
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  // eventlog::Applier
  // Writes event as the next line of the open segment (opening one, named
  // after its seq, when none is open). Every 1000 events, or at the first
  // event 5 s or more after the last flush, the buffer goes to the file and
  // a segment of segment-bytes or more is sealed. Errors end the follower:
  // "archive: create spool dir|open partial segment|encode envelope|write
  // event|flush segment: <cause>" and those of a seal, among them
  // SegmentExistsError when the sealed name is taken (the partial then
  // stays in the spool). After an error the archive is to be closed.
  base::Status Apply(const base::Context& ctx, const eventlog::Event& event) override;

  // Seals every partial segment in the spool (cut back to its last complete
  // line; one without any is removed), hands every sealed file still in the
  // spool to the store, and returns the highest sequence number the store
  // holds, 0 for none. Call once, before the first Apply. Errors: "archive:
  // create spool dir|read spool dir|hand segment to store|list store:
  // <cause>", and those of reading, cutting and sealing a partial.
  base::Result<uint64_t> Recover(const base::Context& ctx);

  // Seals the open segment, if it holds events, under a context that is
  // never cancelled, and returns the seal's error. Only the first call acts.
  base::Status Close();

  const Store& store() const { return *store_; }
  const std::string& dir() const { return dir_; }

 private:
  friend ArchiveOption WithSegmentBytes(uint64_t n);
  friend std::unique_ptr<Archive> NewArchive(std::string, std::unique_ptr<Store>,
                                             std::shared_ptr<const eventlog::EventCodec>,
                                             std::shared_ptr<const clock::Clock>,
                                             std::initializer_list<ArchiveOption>);
  Archive(std::string dir, std::unique_ptr<Store> store,
          std::shared_ptr<const eventlog::EventCodec> codec,
          std::shared_ptr<const clock::Clock> clk)
      : dir_(std::move(dir)),
        store_(std::move(store)),
        codec_(std::move(codec)),
        clk_(std::move(clk)) {}

  base::Status WriteLocked(std::string_view bytes) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  base::Status FlushLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  base::Status SealLocked(const base::Context& ctx, Handover how)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  base::Status RecoverPartialLocked(const base::Context& ctx, uint64_t first,
                                    const std::string& name) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const std::string dir_;
  const std::unique_ptr<Store> store_;
  const std::shared_ptr<const eventlog::EventCodec> codec_;
  const std::shared_ptr<const clock::Clock> clk_;
  uint64_t segment_bytes_ = 64ull << 20;
  static constexpr uint64_t kFlushEvery = 1000;
  static constexpr absl::Duration kFlushInterval = absl::Seconds(5);
  static constexpr size_t kBufferSize = 4096;

  base::Mutex mu_;
  bool open_ ABSL_GUARDED_BY(mu_) = false;  // a segment is open
  int fd_ ABSL_GUARDED_BY(mu_) = -1;        // its partial file; -1 once closed
  std::string buf_ ABSL_GUARDED_BY(mu_);
  uint64_t first_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t last_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t bytes_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t since_flush_ ABSL_GUARDED_BY(mu_) = 0;
  base::Time last_flush_ ABSL_GUARDED_BY(mu_);
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
};

// An archive over the spool folder dir and store, with the defaults above
// and then options in order. Nothing touches the disk yet.
std::unique_ptr<Archive> NewArchive(std::string dir, std::unique_ptr<Store> store,
                                    std::shared_ptr<const eventlog::EventCodec> codec,
                                    std::shared_ptr<const clock::Clock> clk,
                                    std::initializer_list<ArchiveOption> options = {});

// Where an s3 URL puts the segments.
struct S3Location {
  std::string bucket;
  std::string prefix;  // empty or ending in "/"
  std::string endpoint;
  std::string spool;
  std::string region;
  bool insecure = false;
  bool static_credentials = false;  // from the URL's user information
  s3::Credentials credentials;      // set when static_credentials
};

// Reads s3://bucket/prefix?endpoint=host:port&spool=/dir&region=r&insecure=true
// (with optional user information AKID:secret@). The endpoint may carry a
// scheme: https:// (TLS, as without one), or http://, plain HTTP, only for
// a loopback host or with insecure=true. Errors: "archive: parse url %q:
// <cause>", "archive: s3: url %q has no bucket|no endpoint|no spool",
// "archive: s3: url %q: endpoint \"http://h:9000\" is plain HTTP, ...",
// the URL always shown by base::RedactURL.
base::Result<S3Location> ParseS3URL(std::string_view url);

// The archive a URL names: file:///dir keeps segments in dir; s3://... (see
// ParseS3URL) spools them in its spool folder and uploads them, with the
// URL's credentials or else those of the AWS environment variables.
// Errors: ParseS3URL's, "archive: file: url %q has no path", "archive:
// unknown scheme %q", "archive: s3: client: <cause>".
base::Result<std::unique_ptr<Archive>> Open(std::string_view url,
                                            std::shared_ptr<const eventlog::EventCodec> codec,
                                            std::shared_ptr<const clock::Clock> clk,
                                            std::initializer_list<ArchiveOption> options = {});

}  // namespace orvel::archive
