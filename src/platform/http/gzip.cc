/*
 * Negotiates gzip from a header field and converts bodies in both directions with zlib. Gzip
 * collects what GzipPieces hands out, and GzipPieces drives a GzipWriter through one Write and one
 * Close; both end up in Deflate, which fills a fixed buffer kept between calls. Gunzip works
 * separately and stops once its output passes the caller's limit.
 */
#include "platform/http/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "base/strings.h"

namespace orvel::platform::http {
namespace {

// 16 above the window bits selects the gzip wrapper rather than zlib's.
constexpr int kGzipWindow = 15 + 16;

}  // namespace

// Looks through the comma-separated items of each value until one names gzip with a weight above
// 0. In `br, gzip;q=0.5` the first item is skipped and the second gives 0.5, so the answer is
// true; `gzip;q=0` gives false. A wildcard item does not count as gzip.
bool AcceptsGzip(const Header& header, std::string_view field) {
  for (std::string_view value : header.Values(field)) {
    for (absl::string_view item : absl::StrSplit(base::ToAbsl(value), ',')) {
      std::vector<absl::string_view> parts = absl::StrSplit(item, ';');
      if (!absl::EqualsIgnoreCase(absl::StripAsciiWhitespace(parts[0]), "gzip")) continue;
      double q = 1;
      for (size_t i = 1; i < parts.size(); ++i) {
        absl::string_view param = absl::StripAsciiWhitespace(parts[i]);
        if (absl::ConsumePrefix(&param, "q=") || absl::ConsumePrefix(&param, "Q=")) {
          // A weight that does not parse counts as a refusal, while a missing one leaves q at 1.
          if (!absl::SimpleAtod(param, &q)) q = 0;
        }
      }
      if (q > 0) return true;
    }
  }
  return false;
}

base::Result<std::string> Gzip(std::string_view in, int level) {
  // The output grows as it comes: a buffer of deflateBound's size would be
  // larger than the input and zero-filled, for answers that mostly shrink
  // to a tenth.
  std::string out;
  ORVEL_RETURN_IF_ERROR(GzipPieces(in, level, [&](std::string_view piece) {
    out.append(piece);
    return base::OkStatus();
  }));
  return out;
}

// The views passed to out point into the writer's buffer, which is filled again afterwards, so out
// must use or copy the bytes before it returns.
base::Status GzipPieces(std::string_view in, int level,
                        absl::FunctionRef<base::Status(std::string_view piece)> out) {
  ORVEL_ASSIGN_OR_RETURN(std::unique_ptr<GzipWriter> w, NewGzipWriter(level));
  ORVEL_RETURN_IF_ERROR(w->Write(in, out));
  return w->Close(out);
}

// Lives on the heap because zlib's internal state points back to its z_stream: the stream must
// keep its address after deflateInit2, and moving the unique_ptr does not change it.
struct GzipWriter::State {
  z_stream zs{};
  std::array<char, 32 << 10> piece;
  // Once set it stays set, so a writer whose output has a gap cannot go on to look complete.
  bool failed = false;
};

GzipWriter::GzipWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}

GzipWriter::~GzipWriter() { deflateEnd(&state_->zs); }

base::Result<std::unique_ptr<GzipWriter>> NewGzipWriter(int level) {
  auto state = std::make_unique<GzipWriter::State>();
  // The GzipWriter is made only after this succeeds, so its destructor's deflateEnd always meets
  // an initialised stream.
  if (deflateInit2(&state->zs, level, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return base::Error("http: gzip: cannot start deflating");
  }
  return std::unique_ptr<GzipWriter>(new GzipWriter(std::move(state)));
}

// Success means zlib has taken all of the input, so the caller may then release it. The compressed
// bytes may still wait in zlib or in the piece until a later Write or Close.
base::Status GzipWriter::Write(std::string_view in,
                               absl::FunctionRef<base::Status(std::string_view piece)> out) {
  State& s = *state_;
  s.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.zs.avail_in = static_cast<uInt>(in.size());
  return Deflate(false, out);
}

base::Status GzipWriter::Close(absl::FunctionRef<base::Status(std::string_view piece)> out) {
  state_->zs.avail_in = 0;
  return Deflate(true, out);
}

base::Status GzipWriter::Deflate(bool finish,
                                 absl::FunctionRef<base::Status(std::string_view)> out) {
  State& s = *state_;
  if (s.failed) return base::Error("http: gzip: deflate failed");
  // The piece fills across calls; it goes out whole, or at the end.
  for (;;) {
    // A null next_out marks a piece not yet started or already handed out; otherwise filling goes
    // on where the last call stopped.
    if (s.zs.avail_out == 0 || s.zs.next_out == nullptr) {
      s.zs.next_out = reinterpret_cast<Bytef*>(s.piece.data());
      s.zs.avail_out = static_cast<uInt>(s.piece.size());
    }
    const int rc = deflate(&s.zs, finish ? Z_FINISH : Z_NO_FLUSH);
    const size_t filled = s.piece.size() - s.zs.avail_out;
    // Without finish, a full piece is not done even when the input is used up, as zlib may hold
    // more output. The extra round may then have nothing to do and return Z_BUF_ERROR, which is
    // why that code is no failure here.
    const bool done = finish ? rc == Z_STREAM_END : s.zs.avail_in == 0 && s.zs.avail_out > 0;
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) s.failed = true;
    if (s.failed) return base::Error("http: gzip: deflate failed");
    // 100,000 compressed bytes leave as three pieces of 32,768 and a last one of 1,696 from Close.
    if (filled > 0 && (s.zs.avail_out == 0 || (finish && done))) {
      if (base::Status st = out(std::string_view(s.piece.data(), filled)); !st.ok()) {
        s.failed = true;
        return st;
      }
      s.zs.next_out = nullptr;
    }
    if (done) return base::OkStatus();
  }
}

base::Result<std::string> Gunzip(std::string_view in, size_t limit) {
  z_stream zs{};
  if (inflateInit2(&zs, kGzipWindow) != Z_OK) {
    return base::Error("http: gzip: cannot start inflating");
  }
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  // One byte beyond the limit tells an exact fit from an overflow.
  const size_t cap = limit + 1;
  int rc = Z_OK;
  // Stops at the end of the stream or once the output reaches cap. With a limit of 20,000 the
  // first round offers 16,384 bytes and the second the remaining 3,617.
  while (rc != Z_STREAM_END && out.size() < cap) {
    // The buffer doubles, so a small body costs little and a large one
    // few rounds.
    const size_t chunk = std::min<size_t>(cap - out.size(), std::max<size_t>(out.size(), 16 << 10));
    const size_t before = out.size();
    out.resize(before + chunk);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    zs.avail_out = static_cast<uInt>(chunk);
    rc = inflate(&zs, Z_NO_FLUSH);
    // Cuts off the part inflate did not fill, so that size() counts real output only.
    out.resize(before + chunk - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) rc = Z_DATA_ERROR;  // the input ended early
    if (rc != Z_OK && rc != Z_STREAM_END) break;
  }
  const size_t rest = zs.avail_in;
  inflateEnd(&zs);
  // The size is checked first: a body over the limit leaves the loop with its stream usually
  // unfinished, and would otherwise be reported as truncated.
  if (out.size() > limit) return kErrInflatedTooLarge;
  if (rc != Z_STREAM_END) return base::Error("http: gzip: invalid or truncated data");
  if (rest != 0) return base::Error("http: gzip: data after the end of the stream");
  return out;
}

}  // namespace orvel::platform::http
