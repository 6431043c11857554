/*
 * Inflates and deflates whole gzip streams in memory with zlib. Gunzip grows its output step by
 * step under a limit, while Gzip sizes its buffer once for the worst case.
 */
#include "platform/connect/gzip.h"

#include <zlib.h>

#include <algorithm>

namespace orvel::platform::connect::detail {
namespace {

// 16 above the window bits selects the gzip wrapper rather than zlib's.
constexpr int kGzipWindow = 15 + 16;

}  // namespace

base::Result<std::string> Gunzip(std::string_view in, size_t limit) {
  z_stream zs{};
  if (inflateInit2(&zs, kGzipWindow) != Z_OK) return base::Error("gzip: cannot start inflating");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  // One byte beyond the limit tells an exact fit from an overflow.
  const size_t cap = limit + 1;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (out.size() == cap) break;
    // Room doubles each round, from 16 KiB up to the cap: a long output fills 16384, 32768, then
    // 65536 bytes.
    const size_t chunk = std::min<size_t>(cap - out.size(), std::max<size_t>(out.size(), 16 << 10));
    const size_t before = out.size();
    out.resize(before + chunk);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    zs.avail_out = static_cast<uInt>(chunk);
    rc = inflate(&zs, Z_NO_FLUSH);
    // Drops the part of the chunk that inflate left unfilled, so size() counts real output only.
    out.resize(before + chunk - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) rc = Z_DATA_ERROR;  // input ended early
    if (rc != Z_OK && rc != Z_STREAM_END) break;
  }
  const size_t rest = zs.avail_in;
  inflateEnd(&zs);
  // Size is judged before rc, because a loop stopped at the cap usually leaves rc at Z_OK, which
  // the next check would call truncated.
  if (out.size() > limit) return kErrTooLarge;
  if (rc != Z_STREAM_END) return base::Error("gzip: invalid or truncated data");
  if (rest != 0) return base::Error("gzip: data after the end of the stream");
  return out;
}

base::Result<std::string> Gzip(std::string_view in) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return base::Error("gzip: cannot start deflating");
  }
  // With deflateBound bytes of room a single Z_FINISH call can complete the stream, so no loop is
  // needed.
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return base::Error("gzip: deflate failed");
  return out;
}

}  // namespace orvel::platform::connect::detail
