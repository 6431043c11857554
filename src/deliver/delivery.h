#pragma once
// The records of one notification on its way out: Pending, a requested
// notification with the contacts that still need it (what the notifier hands
// the dispatcher), and Delivery, that notification for one contact (what the
// dispatcher hands the adapters and the templates).

#include <string>
#include <vector>

#include "base/time.h"
#include "macro/macro.h"
#include "notify/contact_id.h"
#include "notify/decision.h"
#include "state/enums.h"
#include "state/object_id.h"

namespace orvel::deliver {

struct Pending {
  state::ObjectID object_id;
  notify::NotificationID notification_id;
  state::NotifyKind kind = state::NotifyKind::kProblem;
  int level = 0;
  int number = 0;                           // which notice of the problem, from 1; 0 when unknown
  std::vector<notify::ContactID> contacts;  // in the request's order, repeats kept
  base::Time at;                            // when it was requested; the dispatcher does not use it
  macro::Context macro;
  state::Status status = state::Status::kPending;
  std::string output;
  std::string perfdata;
  base::Time problem_since;
  std::string author;
  std::string comment;
};

struct Delivery {
  notify::NotificationID notification_id;
  state::ObjectID object_id;
  state::NotifyKind kind = state::NotifyKind::kProblem;
  int level = 0;
  int number = 0;  // which notice of the problem, from 1; 0 when unknown
  notify::ContactID contact;
  // The contact's address from its route: an e-mail or webhook address, a
  // chat id, a routing key, an alert source id or a command's address.
  std::string address;
  macro::Context macro;
  base::Time at;  // when the dispatcher took up this contact, not the request time
  state::Status status = state::Status::kPending;  // at request time
  std::string output;                              // as recorded, at most 4096 bytes
  std::string perfdata;                            // likewise
  base::Time problem_since;
  std::string author;   // may be empty
  std::string comment;  // may be empty

  // The de-duplication key of one problem episode of one object: the
  // object's text, "|" and problem_since in RFC 3339 with nanoseconds in the
  // instant's own zone, "db1/disk|2026-01-01T00:00:00Z".
  std::string AlertKey() const;
};

}  // namespace orvel::deliver
