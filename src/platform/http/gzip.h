#pragma once
// gzip for HTTP bodies: whether a client accepts it, compressing an answer,
// and inflating a request body within a size bound.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "absl/functional/function_ref.h"
#include "base/result.h"
#include "platform/http/http.h"

namespace orvel::platform::http {

// Inflating went past its bound; nothing beyond the bound was kept.
inline const base::Error kErrInflatedTooLarge("http: gzip: inflated size exceeds the limit");

// Whether the values of field ("Accept-Encoding", or another list of codings
// such as "grpc-accept-encoding") list gzip with a weight above zero.
bool AcceptsGzip(const Header& header, std::string_view field = "Accept-Encoding");

// `in` as one gzip stream at zlib's level (1 fastest to 9 smallest; -1 its
// default, 6).
base::Result<std::string> Gzip(std::string_view in, int level = -1);

// The bytes Gzip gives, handed to `out` piece by piece (at most 32 KiB
// each) as deflate produces them, so that the first pieces can be on their
// way while the rest is still being compressed. Stops at the first error
// `out` returns and returns it. An error before the first piece means
// nothing was handed out; one after it, that the pieces so far end short
// of a whole stream.
base::Status GzipPieces(std::string_view in, int level,
                        absl::FunctionRef<base::Status(std::string_view piece)> out);

// One gzip stream made from its input piece by piece: the bytes Gzip gives
// for the input as a whole, handed on in pieces of at most 32 KiB as
// deflate produces them. Not safe from several threads at once.
class GzipWriter {
 public:
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  // Compresses `in` after what came before, handing each piece that fills
  // up to out; the rest waits for more input or Close. Stops at the first
  // error out returns and returns it; the writer is unusable after an
  // error.
  base::Status Write(std::string_view in,
                     absl::FunctionRef<base::Status(std::string_view piece)> out);
  // Ends the stream, handing what is left to out, as Write does.
  base::Status Close(absl::FunctionRef<base::Status(std::string_view piece)> out);

 private:
  struct State;
  friend base::Result<std::unique_ptr<GzipWriter>> NewGzipWriter(int level);
  explicit GzipWriter(std::unique_ptr<State> state);
  base::Status Deflate(bool finish, absl::FunctionRef<base::Status(std::string_view)> out);
  std::unique_ptr<State> state_;
};

// A writer at zlib's level (as Gzip takes it). Fails when deflate cannot
// start.
base::Result<std::unique_ptr<GzipWriter>> NewGzipWriter(int level);

// The bytes of the one gzip stream in `in`. Refused with
// kErrInflatedTooLarge as soon as more than `limit` bytes come out, so memory
// stays near the bound however far the input would inflate. Errors for
// corrupt or truncated data and for bytes after the stream's end.
base::Result<std::string> Gunzip(std::string_view in, size_t limit);

}  // namespace orvel::platform::http
