/*
 * Records a response in fields: the first status wins, and a Write or Flush before it fixes 200.
 */
#include "platform/http/recorder.h"

namespace orvel::platform::http {

void ResponseRecorder::WriteHeader(int code) {
  if (code_ != 0) return;
  // Informational codes such as 101 are recorded as 500.
  code_ = code >= 200 && code <= 999 ? code : 500;
}

base::Status ResponseRecorder::Write(std::string_view bytes) {
  WriteHeader(200);
  if (code_ == 204 || code_ == 304) return kErrBodyNotAllowed;
  body_.append(bytes);
  return base::OkStatus();
}

base::Status ResponseRecorder::Flush() {
  WriteHeader(200);
  flushed_ = true;
  return base::OkStatus();
}

}  // namespace orvel::platform::http
