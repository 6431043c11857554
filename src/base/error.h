#pragma once
// Error values: a text, the causes it wraps and an identity for sentinels.
//
// An Error is an immutable, cheaply copied handle. Copies of one error share
// its identity, so a sentinel declared once
//   inline const base::Error kErrUnknownEnum("state: unknown enum value");
// is recognised anywhere in a chain of wraps and joins with
//   base::Is(err, kErrUnknownEnum).
// Callers branch on identity or on a typed payload (As), never on the text.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvel::base {

class Error;

namespace detail {
// Base of the typed payloads an error may carry (see WithPayload, As).
struct PayloadBase {
  virtual ~PayloadBase() = default;
};
template <class T>
struct Payload final : PayloadBase {
  explicit Payload(T v) : value(std::move(v)) {}
  T value;
};
}  // namespace detail

class Error {
 public:
  // A new error with its own identity whose text is `text`.
  explicit Error(std::string text);

  // The whole text, causes included, as the error prints.
  const std::string& Text() const { return rep_->text; }
  // The errors this one wraps: one for a wrap, several for a join.
  std::span<const Error> Causes() const { return rep_->causes; }
  // True when both handles are copies of one error.
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

  // An error with text `text` that wraps `causes` (they stay testable).
  static Error Wrapping(std::string text, std::vector<Error> causes);

  // The typed payload of this error alone (not of its causes), or null.
  const detail::PayloadBase* payload() const { return rep_->payload.get(); }
  static Error WithPayloadBase(std::string text, std::shared_ptr<const detail::PayloadBase> p,
                               std::vector<Error> causes);

 private:
  struct Rep {
    std::string text;
    std::vector<Error> causes;
    std::shared_ptr<const detail::PayloadBase> payload;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// Status is "no error" or one Error. It converts implicitly from an Error, so
// a function returning Status may `return err;`.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error err) : err_(std::move(err)) {}  // NOLINT

  bool ok() const { return !err_.has_value(); }
  // Precondition: !ok().
  const Error& error() const { return *err_; }
  // The error's text, or the empty text when ok.
  std::string ToString() const { return ok() ? std::string() : err_->Text(); }
  // Silences [[nodiscard]] where an error is deliberately dropped.
  void IgnoreError() const {}

 private:
  std::optional<Error> err_;
};

inline Status OkStatus() { return Status(); }

// "prefix: <cause text>", wrapping cause (Go's fmt.Errorf("prefix: %w", cause)).
Error Wrap(const Error& cause, std::string_view prefix);
Status Wrap(const Status& cause, std::string_view prefix);

// The texts of the errors one per line, each error still testable
// (Go's errors.Join). Ok statuses are left out; when all are ok, so is the result.
Status Join(std::span<const Status> errs);
Status Join(const Status& a, const Status& b);
Error Join(const Error& a, const Error& b);

// True when target is err or any error err wraps or joins, at any depth.
bool Is(const Error& err, const Error& target);
bool Is(const Status& st, const Error& target);

// An error carrying a typed value that callers recover with As<T>.
template <class T>
Error WithPayload(std::string text, T value, std::vector<Error> causes = {}) {
  return Error::WithPayloadBase(
      std::move(text), std::make_shared<detail::Payload<T>>(std::move(value)), std::move(causes));
}

// The first payload of type T found in err or its causes (depth first), or
// null. The pointer lives as long as any copy of err.
template <class T>
const T* As(const Error& err) {
  if (auto* p = dynamic_cast<const detail::Payload<T>*>(err.payload())) return &p->value;
  for (const Error& cause : err.Causes()) {
    if (const T* found = As<T>(cause)) return found;
  }
  return nullptr;
}
template <class T>
const T* As(const Status& st) {
  return st.ok() ? nullptr : As<T>(st.error());
}

}  // namespace orvel::base

#define ORVEL_CONCAT_INNER_(a, b) a##b
#define ORVEL_CONCAT_(a, b) ORVEL_CONCAT_INNER_(a, b)

// Returns the error of a Status or Result expression from the calling function.
#define ORVEL_RETURN_IF_ERROR(expr)                                              \
  do {                                                                           \
    auto&& orvel_status_ = (expr);                                               \
    if (!orvel_status_.ok()) return ::orvel::base::Error(orvel_status_.error()); \
  } while (0)

// `ORVEL_ASSIGN_OR_RETURN(auto x, MakeX());` declares x from a Result or
// returns its error from the calling function.
#define ORVEL_ASSIGN_OR_RETURN(lhs, expr) \
  ORVEL_ASSIGN_OR_RETURN_IMPL_(ORVEL_CONCAT_(orvel_result_, __LINE__), lhs, expr)
#define ORVEL_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)       \
  auto tmp = (expr);                                       \
  if (!tmp.ok()) return ::orvel::base::Error(tmp.error()); \
  lhs = std::move(tmp).value()
