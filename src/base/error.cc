/*
 * Builds immutable error values and searches the causes they hold. Each constructor or factory
 * fills a Rep and then stores it as const, so copies of an Error share one Rep, whose address is
 * the identity. Wrap and Join put copied handles into the new error's causes, which is how Is can
 * still find the original.
 */
#include "base/error.h"

namespace orvel::base {

Error::Error(std::string text) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep_ = std::move(rep);
}

Error Error::Wrapping(std::string text, std::vector<Error> causes) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep->causes = std::move(causes);
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

Error Error::WithPayloadBase(std::string text, std::shared_ptr<const detail::PayloadBase> p,
                             std::vector<Error> causes) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep->causes = std::move(causes);
  rep->payload = std::move(p);
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

Error Wrap(const Error& cause, std::string_view prefix) {
  std::string text;
  text.reserve(prefix.size() + 2 + cause.Text().size());
  text.append(prefix).append(": ").append(cause.Text());
  return Error::Wrapping(std::move(text), {cause});
}

Status Wrap(const Status& cause, std::string_view prefix) {
  if (cause.ok()) return cause;
  return Wrap(cause.error(), prefix);
}

Status Join(std::span<const Status> errs) {
  std::vector<Error> members;
  for (const Status& st : errs) {
    // A lone failure is also kept as a cause of a new error, so Join's result never has the
    // identity of a member.
    if (!st.ok()) members.push_back(st.error());
  }
  if (members.empty()) return OkStatus();
  std::string text;
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) text.push_back('\n');
    text.append(members[i].Text());
  }
  return Error::Wrapping(std::move(text), std::move(members));
}

Status Join(const Status& a, const Status& b) {
  const Status both[] = {a, b};
  return Join(both);
}

// Both statuses hold an error, so the joined one cannot be ok and error() meets its precondition.
Error Join(const Error& a, const Error& b) { return Join(Status(a), Status(b)).error(); }

bool Is(const Error& err, const Error& target) {
  // Compares identity before descending, so an error matches itself even without causes.
  if (err.SameAs(target)) return true;
  for (const Error& cause : err.Causes()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

bool Is(const Status& st, const Error& target) { return !st.ok() && Is(st.error(), target); }

}  // namespace orvel::base
