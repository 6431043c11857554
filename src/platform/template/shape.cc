/*
 * Finds a shape's field by scanning in order; an absent name gives null.
 */
#include "platform/template/shape.h"

namespace orvel::tmpl {

const Shape::Field* Shape::Find(std::string_view name) const {
  for (const Field& f : fields_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

}  // namespace orvel::tmpl
