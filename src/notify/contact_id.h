#pragma once
// ContactID: a contact's name, as configured.

#include <string>

namespace orvel::notify {

using ContactID = std::string;

}  // namespace orvel::notify
