#pragma once
// Registry: one data source per configured name, built on first use and kept
// until a lookup brings a different declaration. Safe from any thread; one
// lock serialises lookups, builds and closes of all names.
//
//   auto registry = datasource::NewRegistry(builder);
//   ORVEL_ASSIGN_OR_RETURN(auto ds, registry->Lookup("prom", &cfg.datasources.at("prom")));
//   ORVEL_ASSIGN_OR_RETURN(datasource::Result r, ds->QueryRange(ctx, req));

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "config/output.h"
#include "datasource/datasource.h"

namespace orvel::datasource {

// Turns one declaration into a source; the argument is null for a lookup without
// one. It runs under the registry's lock, so it should not wait long.
using Builder =
    std::function<base::Result<std::shared_ptr<Datasource>>(const config::DatasourceSpec* spec)>;

// The printed form of a declaration naming its kind and every field
// ("<nil>" for null): equal exactly when the kinds and all fields are equal.
// It holds credentials: compare it, never log or send it.
std::string Fingerprint(const config::DatasourceSpec* spec);

class Registry {
 public:
  explicit Registry(Builder build) : build_(std::move(build)) {}
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The source built for name from an equal declaration, else a new one:
  // a cached source of another declaration is closed first. Errors:
  //   datasource: registry: close stale "name": <cause>   (the old entry
  //     stays, and every later lookup of name tries to close it again)
  //   datasource: registry: build "name": <cause>         (no entry remains)
  base::Result<std::shared_ptr<Datasource>> Lookup(std::string_view name,
                                                   const config::DatasourceSpec* spec);

  // Lookup's source as an AvailabilitySource; Lookup's errors unchanged; for
  // a source without one, kErrNoAvailabilitySupport wrapped as
  // `datasource: no availability support: "name"`.
  base::Result<std::shared_ptr<AvailabilitySource>> LookupAvailability(
      std::string_view name, const config::DatasourceSpec* spec);

  // Closes every cached source; the failures joined, one per line. The
  // entries stay (closed), so call it only at shutdown.
  base::Status Close();

 private:
  struct Entry {
    std::string hash;
    std::shared_ptr<Datasource> ds;
  };

  const Builder build_;
  base::Mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_ ABSL_GUARDED_BY(mu_);
};

std::unique_ptr<Registry> NewRegistry(Builder build);

}  // namespace orvel::datasource
