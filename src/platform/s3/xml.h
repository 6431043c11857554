#pragma once
// The few elements of S3's XML answers that the client reads: the texts of
// every element of one name, entities decoded. Not a general XML parser:
// attributes are allowed on the element but ignored, and an element whose
// text holds markup (a nested element, CDATA) is rejected.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace orvel::s3 {

// The texts of every <name>...</name> in doc, in document order. Errors:
// "s3: xml: unterminated element <Key>", "s3: xml: markup inside <Key>",
// "s3: xml: bad entity \"&foo;\"".
base::Result<std::vector<std::string>> ElementTexts(std::string_view doc, std::string_view name);

}  // namespace orvel::s3
