#pragma once
// Delivery to a Slack incoming webhook: {"text": ...} posted to the
// contact's webhook URL (Delivery.Address). The contact routes fill the
// fields; the adapter is immutable after that and may be called from any
// thread. No message of it contains the URL, whose path is the secret.

#include <memory>
#include <optional>
#include <span>

#include "base/context.h"
#include "base/error.h"
#include "deliver/delivery.h"
#include "deliver/dispatcher.h"
#include "platform/httpclient/client.h"
#include "platform/template/template.h"

namespace orvel::deliver::slack {

struct Adapter final : deliver::Adapter, deliver::BatchAdapter {
  std::shared_ptr<const httpclient::Client> client;
  std::optional<tmpl::Template> digest;  // over DigestData; unset fails as a render

  // deliver::Adapter. Posts
  //   [PROBLEM] web1/http is CRITICAL (level 1)\n<output>\nSince: <problem start, RFC 3339>
  //   (<FormatDuration of at - start>)
  // Failures: "deliver: slack request: <cause>", "deliver: slack status 503",
  // "deliver: slack status 404: deliver: permanent delivery failure".
  base::Status Deliver(const base::Context& ctx, const Delivery& delivery) override;
  // deliver::BatchAdapter. Posts the digest template's text to the first
  // delivery's address; a render failure is permanent:
  //   deliver: slack render digest: <render error>: deliver: permanent delivery failure
  base::Status DeliverBatch(const base::Context& ctx, std::span<const Delivery> batch) override;
};

}  // namespace orvel::deliver::slack
