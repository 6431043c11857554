#pragma once
// Files built into the executable. The CMake step orvel_embed
// (platform/embed/embed.cmake) turns a list of source files into a header
// with one std::string_view per file and the list of all of them:
//
//   orvel_embed(NAME config_schema HEADER config/schema_texts.h
//               NAMESPACE orvel::config::texts FILES schema/schema.cue)
//   #include "config/schema_texts.h"   // texts::kSchema, texts::Files()
//
// The bytes are exactly the file's, and the views stay valid for the whole
// run of the program; there is nothing to free.

#include <string_view>

namespace orvel::embed {

struct File {
  std::string_view name;  // the path as given to orvel_embed, relative to its folder
  std::string_view data;
};

}  // namespace orvel::embed
