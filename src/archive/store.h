#pragma once
// Store: where sealed segments go once the archive has written them.
// LocalStore keeps them in the spool folder itself; S3Store uploads them to
// a bucket and removes the local copy. Both are safe from one thread at a
// time (the archive's lock serialises them).

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/s3/client.h"

namespace orvel::archive {

// How a sealed segment is handed over.
enum class Handover {
  // A newly sealed segment: a store that already holds the name refuses it.
  kNew,
  // Recovery hands over again the same lines that a crash interrupted: the
  // store replaces what it holds under the name.
  kRedo,
};

// The text of the refusal: `archive: sealed segment "<name>" already exists:
// sequence numbers restarted`.
base::Error SegmentExistsError(const std::string& name);

class Store {
 public:
  virtual ~Store() = default;
  // Takes over the sealed file at path, whose file name is name.
  virtual base::Status Seal(const base::Context& ctx, const std::string& path,
                            const std::string& name, Handover how) = 0;
  // The names of every sealed segment the store holds, in no set order.
  virtual base::Result<std::vector<std::string>> List(const base::Context& ctx) = 0;
};

class LocalStore final : public Store {
 public:
  explicit LocalStore(std::string dir) : dir_(std::move(dir)) {}

  // archive::Store
  // Nothing to do: the file already lies in dir (a name taken before is
  // refused when the archive creates the file).
  base::Status Seal(const base::Context& ctx, const std::string& path, const std::string& name,
                    Handover how) override;
  // Files of dir with sealed-segment names. Error: "archive: list local
  // store: <cause>".
  base::Result<std::vector<std::string>> List(const base::Context& ctx) override;

 private:
  const std::string dir_;
};

class S3Store final : public Store {
 public:
  // prefix is empty or ends in "/".
  S3Store(std::unique_ptr<s3::Client> client, std::string bucket, std::string prefix)
      : client_(std::move(client)), bucket_(std::move(bucket)), prefix_(std::move(prefix)) {}

  const s3::Client& client() const { return *client_; }
  const std::string& bucket() const { return bucket_; }
  const std::string& prefix() const { return prefix_; }

  // archive::Store
  // Uploads the file as prefix + name, then removes it. With kNew it first
  // lists the prefix and refuses a name already there (SegmentExistsError),
  // leaving the file. Errors: "archive: s3: put "<name>": <cause>",
  // "archive: s3: remove local "<path>": <cause>", List's.
  base::Status Seal(const base::Context& ctx, const std::string& path, const std::string& name,
                    Handover how) override;
  // Sealed-segment names directly under prefix. Error: "archive: s3: list:
  // <cause>".
  base::Result<std::vector<std::string>> List(const base::Context& ctx) override;

 private:
  std::unique_ptr<s3::Client> client_;
  const std::string bucket_;
  const std::string prefix_;
};

}  // namespace orvel::archive
