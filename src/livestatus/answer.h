#pragma once
// The bytes of a Livestatus answer: Encode turns a query result into a CSV
// or JSON body, WriteFramed writes a body with the optional "fixed16"
// status line. The caller chooses the status code and whether to frame.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "livestatus/query.h"
#include "livestatus/request.h"

namespace orvel::livestatus {

// Where answers go, such as a connection.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes all of bytes, or fails.
  virtual base::Status Write(std::string_view bytes) = 0;
};

// The body of an answer. CSV: with the header flag, the column names joined
// by ";" and a line feed first, then each row's Render texts joined by ";"
// and a line feed, nothing quoted or escaped; separators replaces these
// bytes and those inside cells (",", "|"). JSON: one compact array, the
// array of column names first with the header flag, then one array per row,
// values as Value::JSON writes them, no line feed at the end. No rows and no
// header give "" and "[]". wrapped_json: the object
// {"columns":[names],"data":[rows],"total_count":rows}, "columns" only with
// the header flag. python and python3: the JSON form as Python literals
// (strings escaped to ASCII, u"..." for python, None for a float that is not
// finite).
std::string Encode(OutputFormat format, const QueryResult& result);
std::string Encode(OutputFormat format, const Separators& separators, const QueryResult& result);

// The body of the answer to query in its output format, as Encode of
// Execute's result gives it, or Execute's error; tables that write their
// own rows do so straight into the body.
base::Result<std::string> Respond(const Tables& tables, const Query& query);

// Writes one answer: with kFixed16 first the 16-byte status line "%03d %11d\n"
// (status, body length), then the body, even when empty. Errors:
//   livestatus: write fixed16 header: <cause>
//   livestatus: write body: <cause>
// after which the connection is out of step and must be closed.
base::Status WriteFramed(ByteWriter& writer, ResponseHeader header, int status,
                         std::string_view body);

}  // namespace orvel::livestatus
