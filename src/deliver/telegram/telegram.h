#pragma once
// Delivery through the Telegram Bot API: sendMessage to the chat whose id
// is the contact's address, as plain text. The contact routes fill the
// fields; the adapter is immutable after that and may be called from any
// thread. No message of it contains the URL, whose path holds the token.

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "deliver/delivery.h"
#include "deliver/dispatcher.h"
#include "platform/httpclient/client.h"
#include "platform/template/template.h"

namespace orvel::deliver::telegram {

struct Adapter final : deliver::Adapter, deliver::BatchAdapter {
  std::shared_ptr<const httpclient::Client> client;
  std::string base_url;  // requests go to <base_url>/bot<token>/sendMessage
  std::string token;
  std::optional<tmpl::Template> text;    // over TemplateData; unset fails as a render
  std::optional<tmpl::Template> digest;  // over DigestData; likewise

  // deliver::Adapter. Posts {"chat_id": address (a string, also when it is
  // a number), "text": the rendered message, "disable_web_page_preview":
  // true}. Failures, the first three permanent and sending nothing:
  //   deliver: telegram token not configured: deliver: permanent delivery failure
  //   deliver: telegram render: <render error>: deliver: permanent delivery failure
  //   deliver: build telegram request: <why the URL does not read>: deliver: ...
  //   deliver: telegram request: <cause>
  //   deliver: telegram status 503 (or 404 with the permanent cause)
  base::Status Deliver(const base::Context& ctx, const Delivery& delivery) override;
  // deliver::BatchAdapter. The digest template's text to the first
  // delivery's chat; a render failure is "deliver: telegram render digest: ...".
  base::Status DeliverBatch(const base::Context& ctx, std::span<const Delivery> batch) override;
};

}  // namespace orvel::deliver::telegram
