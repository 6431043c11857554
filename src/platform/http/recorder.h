#pragma once
// ResponseRecorder: a ResponseWriter that keeps the response in memory, so
// that handlers can be tested without a server.
//
//   http::ResponseRecorder w;
//   handler.Serve(*http::NewRequest({.target = "/healthz"}), w);
//   EXPECT_EQ(w.Code(), 200);

#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace orvel::platform::http {

class ResponseRecorder final : public ResponseWriter {
 public:
  // http::ResponseWriter
  http::Header& Header() override { return header_; }
  http::Header& Trailer() override { return trailer_; }
  void WriteHeader(int code) override;
  base::Status Write(std::string_view bytes) override;
  base::Status Flush() override;

  // The status code: the one written, 200 when none was.
  int Code() const { return code_ == 0 ? 200 : code_; }
  std::string_view Body() const { return body_; }
  // Whether Flush was called.
  bool Flushed() const { return flushed_; }

 private:
  http::Header header_;
  http::Header trailer_;
  int code_ = 0;
  std::string body_;
  bool flushed_ = false;
};

}  // namespace orvel::platform::http
