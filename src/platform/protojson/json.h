#pragma once
// The API's JSON form of a message, the same for every caller: lowerCamel
// keys, enumerations by value name (an undeclared number as the number),
// 64-bit integers as decimal strings, Timestamps as RFC 3339 in UTC,
// Durations as seconds with "s", map entries in key order, and fields at
// their zero value, absent messages and empty lists and maps left out.
//
//   ORVEL_ASSIGN_OR_RETURN(std::string text, protojson::ToJSON(response));
//   ORVEL_RETURN_IF_ERROR(protojson::FromJSON(body, request));

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace google::protobuf {
class Descriptor;
class Message;
}  // namespace google::protobuf

namespace orvel::protojson {

// A JSON text of zero bytes: not the empty message (that is "{}") but an error.
inline const base::Error kErrEmptyJSON("zero-length payload is not a valid JSON object");

// The message as one JSON object without white space. Fails only on values
// the JSON form cannot carry (a Timestamp outside the years 1 to 9999, a
// Duration beyond 10000 years, an Any of a type that is not linked in); the
// error, starting "proto: json: ", names the problem.
base::Result<std::string> ToJSON(const google::protobuf::Message& msg);
// ToJSON of the message of that type whose deterministic binary encoding
// (map entries in key order) is encoding, without parsing it into a
// message first. Precondition: encoding is such an encoding (what the
// library's printer makes of any other bytes is not checked).
base::Result<std::string> ToJSON(const google::protobuf::Descriptor& type,
                                 std::string_view encoding);

// The same text and the same errors by libprotobuf's own printer, which
// goes through the message's encoding and is several times slower: what
// ToJSON hands the types and values it does not write itself, and what its
// tests hold it to.
base::Result<std::string> ToJSONByLibrary(const google::protobuf::Message& msg);

// Replaces `msg` with the message that `text` encodes. Both the lowerCamel
// keys and the schema's field names are read; keys the message does not
// declare and enumeration names it does not know are skipped, and
// enumeration numbers are taken as they are. Errors: kErrEmptyJSON for an
// empty text, otherwise a text starting "proto: json: " for malformed JSON
// or a value of the wrong type. On error `msg` is left as it was.
base::Status FromJSON(std::string_view text, google::protobuf::Message& msg);

}  // namespace orvel::protojson
