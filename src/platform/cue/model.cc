/*
 * Turns field names into compact labels, writes kinds as text and keeps what compiled files share.
 * A label holds its kind and an index into names_, so labels compare as numbers and Name reads the
 * text back. Runtime holds the files that a Src refers to by index, and owns the regular
 * expressions and index maps whose pointers it hands out.
 */
#include "platform/cue/model.h"

#include <re2/re2.h>

namespace orvel::cue::detail {

Label LabelTable::Intern(LabelKind kind, std::string_view name) {
  std::string key;
  key.reserve(name.size() + 1);
  // The leading digit keeps kinds apart: a string field "#a" has the key 0#a and the definition
  // 2#a, so they get separate ids.
  key.push_back(static_cast<char>('0' + static_cast<int>(kind)));
  key.append(name);
  auto it = ids_.find(key);
  if (it != ids_.end()) return Label::Make(kind, it->second);
  const auto id = static_cast<uint32_t>(names_.size());
  names_.emplace_back(name);
  ids_.emplace(std::move(key), id);
  return Label::Make(kind, id);
}

Label LabelTable::FromIdent(std::string_view name) {
  if (name.starts_with("_#")) return Intern(LabelKind::kHiddenDef, name);
  if (name.starts_with("#")) return Intern(LabelKind::kDef, name);
  if (name.starts_with("_")) return Intern(LabelKind::kHidden, name);
  return Intern(LabelKind::kString, name);
}

Label LabelTable::FromString(std::string_view name) { return Intern(LabelKind::kString, name); }

// Skips ids_, so two lets of the same name get different labels.
Label LabelTable::NewLet(std::string_view name) {
  const auto id = static_cast<uint32_t>(names_.size());
  names_.emplace_back(name);
  return Label::Make(LabelKind::kLet, id);
}

std::string LabelTable::Name(Label l) const {
  // A list index carries its number as the id and has no entry in names_.
  if (l.kind() == LabelKind::kInt) return std::to_string(l.id());
  if (l.id() >= names_.size()) return "?";
  return names_[l.id()];
}

std::string KindsText(KindMask m) {
  if ((m & kAllKinds) == kAllKinds) return "_";
  struct Named {
    KindMask mask;
    const char* name;
  };
  static constexpr Named kNames[] = {
      {kNullKind, "null"},   {kBoolKind, "bool"},     {kNumberKind, "number"},
      {kIntKind, "int"},     {kFloatKind, "float"},   {kStringKind, "string"},
      {kBytesKind, "bytes"}, {kStructKind, "struct"}, {kListKind, "list"},
  };
  std::string out;
  KindMask left = m;
  // number stands before int and float and clears both bits, so the two together read "number",
  // not "int|float".
  for (const Named& n : kNames) {
    if ((left & n.mask) == n.mask && n.mask != 0) {
      if (!out.empty()) out.push_back('|');
      out.append(n.name);
      left &= ~n.mask;
    }
  }
  return out.empty() ? "_|_" : out;
}

Runtime::Runtime() = default;
Runtime::~Runtime() = default;

uint16_t Runtime::AddFile(File file) {
  files_.push_back(std::move(file));
  return static_cast<uint16_t>(files_.size() - 1);
}

void Runtime::ReleaseSyntax() {
  for (File& f : files_) FileData::ReleaseSyntax(f, arena_);
}

Position Runtime::PositionOf(Src s) const {
  if (!s.valid() || s.file >= files_.size()) return Position{};
  return files_[s.file].PositionOf(s.off);
}

const re2::RE2* Runtime::Regexp(std::string_view pattern, std::string* error) {
  std::string key(pattern);
  auto it = regexps_.find(key);
  // A pattern that fails to compile is cached too, and later calls report its error again.
  if (it == regexps_.end()) {
    re2::RE2::Options opts;
    opts.set_log_errors(false);
    auto re = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
    it = regexps_.emplace(std::move(key), std::move(re)).first;
  }
  if (!it->second->ok()) {
    *error = it->second->error();
    return nullptr;
  }
  return it->second.get();
}

absl::flat_hash_map<uint32_t, Vertex*>* Runtime::NewIndex() {
  // Each map is allocated by itself, so its address stays valid when indexes_ grows.
  indexes_.push_back(std::make_unique<absl::flat_hash_map<uint32_t, Vertex*>>());
  return indexes_.back().get();
}

}  // namespace orvel::cue::detail
