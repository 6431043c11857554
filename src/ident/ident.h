#pragma once
// Sources of new random identifiers (comment ids and the like).

#include <string>

namespace orvel::ident {

class Source {
 public:
  virtual ~Source() = default;
  // A new identifier.
  virtual std::string NewID() = 0;
};

// 16 bytes from the cryptographic random source as 32 lower-case hex
// digits. Stateless; any number of threads may share one. When the random
// source fails the process stops with a message on standard error: an
// identifier that might repeat is worse than no process.
class Random final : public Source {
 public:
  std::string NewID() override;
};

}  // namespace orvel::ident
