/*
 * Packs and unpacks a whole gzip member in memory through zlib. Both functions set up a stream,
 * run it, turn zlib's code into a value or an error, and release the stream on the one path that
 * follows a successful init.
 */
#include "platform/gzip/gzip.h"

#include <zlib.h>

#include "absl/strings/str_cat.h"
#include "base/error.h"

namespace orvel::gzip {
namespace {

// 16 above the window bits asks for the gzip wrapper rather than zlib's.
constexpr int kGzipWindowBits = 15 + 16;

base::Error ZlibError(const z_stream& zs, int rc) {
  return base::Error(absl::StrCat("gzip: ", zs.msg != nullptr ? zs.msg : zError(rc)));
}

}  // namespace

base::Result<std::string> Compress(std::string_view in) {
  z_stream zs{};
  if (const int rc = deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8,
                                  Z_DEFAULT_STRATEGY);
      rc != Z_OK) {
    return ZlibError(zs, rc);
  }
  // deflateBound needs the initialised stream. Its worst-case size lets one Z_FINISH call complete
  // the member, so any code but Z_STREAM_END is a failure; total_out then trims the string.
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  base::Result<std::string> result = std::move(out);
  if (rc != Z_STREAM_END) result = ZlibError(zs, rc);
  deflateEnd(&zs);
  return result;
}

base::Result<std::string> Decompress(std::string_view in) {
  z_stream zs{};
  if (const int rc = inflateInit2(&zs, kGzipWindowBits); rc != Z_OK) return ZlibError(zs, rc);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16 << 10];
  int rc;
  // Each turn yields up to 16 KiB. Once cut input is used up, inflate can make no progress and
  // returns Z_BUF_ERROR, which ends the loop; empty input does so on the first turn.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  base::Result<std::string> result = std::move(out);
  if (rc == Z_BUF_ERROR) {
    result = base::Error("gzip: unexpected end of input");
  } else if (rc != Z_STREAM_END) {
    result = ZlibError(zs, rc);
  } else if (zs.avail_in != 0) {
    // inflate stops at the end of the first member, so a second member appended to it is refused
    // too.
    result = base::Error("gzip: bytes after the member");
  }
  inflateEnd(&zs);
  return result;
}

}  // namespace orvel::gzip
