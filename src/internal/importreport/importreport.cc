/*
 * Turns an import report into text for a person or JSON for tools, and counts the objects in a
 * generated CUE text. Render sorts the entries once into those that behave differently and those
 * left out, works out a position, a worded detail and advice for each, and hands the same result
 * to either output form. The sorted items point into the caller's report, so it must stay alive
 * and unchanged until the call returns. Text goes out line by line, JSON in a single write.
 * Relativize and EmittedKinds are separate helpers for preparing a report before it is rendered.
 */
#include "internal/importreport/importreport.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "platform/cue/parser.h"

namespace orvel::importreport {
namespace {

using importer::Entry;
using importer::Kind;
using importer::Rule;

// The first screen lists this many kinds of item per section; the rest are
// in the full list below it.
constexpr size_t kMaxSummaryGroups = 8;

// These are the values of "kind" in the JSON items. The text report spells its own padded labels,
// so a change here reaches only the JSON.
constexpr std::string_view kDifferently = "differently";
constexpr std::string_view kLeftOut = "left_out";

// The two defaults apply when no rule supplies advice, so that a listed item still says what to
// do.
constexpr std::string_view kDefaultDifferentlyAdvice =
    "check that the new behaviour is what you want; change it in your own file if not";
constexpr std::string_view kDefaultLeftOutAdvice =
    "nothing was written for it: add its counterpart in your own file if you rely on it";

// The length of the rule code at the start of text ("M9", "E4"), or 0.
size_t CodeLength(std::string_view text) {
  // A capital letter and one digit are the least a code can be; the loop below takes further
  // digits. "M12 x" gives 3, "Mx" gives 0.
  if (text.size() < 2 || !absl::ascii_isupper(text[0]) || !absl::ascii_isdigit(text[1])) return 0;
  size_t n = 2;
  while (n < text.size() && absl::ascii_isdigit(text[n])) ++n;
  return n;
}

// The codes a parenthesis opens with: "E4/E5, extended" gives E4 and E5 and
// leaves `rest` at ", extended". Empty when it opens with no code.
std::vector<std::string_view> LeadingCodes(std::string_view inner, std::string_view& rest) {
  std::vector<std::string_view> codes;
  std::string_view s = inner;
  for (;;) {
    const size_t n = CodeLength(s);
    if (n == 0) break;
    codes.push_back(s.substr(0, n));
    s.remove_prefix(n);
    // A slash means that another code may follow. For "E4/E5, extended" the first pass takes E4
    // and the slash, the second takes E5 and stops at the comma.
    if (!s.starts_with('/')) break;
    s.remove_prefix(1);
  }
  // "M2; Nagios..." or "E5)" end a code; "M2x" is a word, not a code.
  if (!codes.empty() && !s.empty() && absl::ascii_isalnum(s[0])) codes.clear();
  // Without a code the whole of inner comes back as rest, even if part of it was consumed above.
  rest = codes.empty() ? inner : s;
  return codes;
}

// Looks rules up by scanning a span it does not own, so the caller's rules must outlive it.
class Rules {
 public:
  explicit Rules(std::span<const Rule> rules) : rules_(rules) {}

  // A rule for exactly this field wins wherever it stands in the list, so the scan goes on after a
  // general rule (one with an empty field) is found. The first general rule is the fallback, and
  // null means that neither exists. An empty field can only find a general rule.
  const Rule* Find(std::string_view code, std::string_view field) const {
    const Rule* any = nullptr;
    for (const Rule& r : rules_) {
      if (r.code != code) continue;
      if (r.field == field && !field.empty()) return &r;
      if (r.field.empty() && any == nullptr) any = &r;
    }
    return any;
  }

 private:
  std::span<const Rule> rules_;
};

// A detail with its rule codes and what they mean, and the first code.
struct Worded {
  std::string text;
  std::string code;
};

// Puts the words of each rule code beside it: "dropped (M9)" becomes
// "dropped (M9: a directive the import does not read)". Parentheses that
// do not open with a code stay as written.
Worded WordDetail(std::string_view detail, const Rules& rules) {
  Worded out;
  size_t from = 0;
  while (from < detail.size()) {
    const size_t open = detail.find('(', from);
    // The first closing parenthesis ends the group, so nesting is not followed. If either
    // parenthesis is missing, close is npos and the remaining text is copied unchanged after the
    // loop.
    const size_t close = open == std::string_view::npos ? open : detail.find(')', open);
    if (close == std::string_view::npos) break;
    out.text.append(detail.substr(from, open + 1 - from));
    const std::string_view inner = detail.substr(open + 1, close - open - 1);
    std::string_view rest;
    const std::vector<std::string_view> codes = LeadingCodes(inner, rest);
    std::vector<std::string> words;
    for (std::string_view code : codes) {
      // The first code of the whole detail is kept even when no rule explains it: "attached (M6,
      // ...)" still reports M6 if M6 has no rule.
      if (out.code.empty()) out.code = std::string(code);
      // The empty field asks for the general rule, so the words do not depend on the entry's
      // field. Codes without such a rule add nothing: with only E4 known, "(E4/Z7)" shows both
      // codes and the words of E4.
      if (const Rule* r = rules.Find(code, ""); r != nullptr) words.emplace_back(r->words);
    }
    if (words.empty()) {
      out.text.append(inner);
    } else {
      // Dropping rest from the end of inner leaves the codes as written. For "E5, extended" that
      // is "E5"; then come ": " and the words, and the comma and space are stripped so that ";
      // extended" can follow.
      out.text.append(inner.substr(0, inner.size() - rest.size()));
      absl::StrAppend(&out.text, ": ", absl::StrJoin(words, "; "));
      if (rest.starts_with(',')) rest.remove_prefix(1);
      while (rest.starts_with(' ')) rest.remove_prefix(1);
      if (!rest.empty()) absl::StrAppend(&out.text, "; ", base::ToAbsl(rest));
    }
    out.text.push_back(')');
    from = close + 1;
  }
  out.text.append(detail.substr(std::min(from, detail.size())));
  return out;
}

// Tries the rule for the entry's field, then the general rule for the code, then the default for
// the kind. A field rule with empty advice goes straight to the default, because Find returns one
// rule and the general one is not tried again.
std::string_view Advice(const Entry& e, std::string_view code, const Rules& rules) {
  if (!code.empty()) {
    if (const Rule* r = rules.Find(code, e.field); r != nullptr && !r->advice.empty()) {
      return r->advice;
    }
  }
  return e.kind == Kind::kApproximated ? kDefaultDifferentlyAdvice : kDefaultLeftOutAdvice;
}

// One listed entry, ready to print.
struct Item {
  // Points into the report being rendered; the item does not own the entry.
  const Entry* entry;
  std::string position;  // "" when the entry stands for the whole source
  std::string file;
  int64_t line = 0;
  Worded detail;
  std::string_view advice;
};

// The entry's pos must not be null. The worded detail has to be set before the advice, which is
// chosen by the code found in it.
Item NewItem(const Entry& e, const Rules& rules) {
  Item item{.entry = &e};
  std::string pos = e.pos->String();
  const size_t colon = pos.rfind(':');
  int64_t line = 0;
  if (colon != std::string::npos && absl::SimpleAtoi(pos.substr(colon + 1), &line)) {
    item.file = pos.substr(0, colon);
    item.line = line;
  }
  // A position with no file and no line names no place in the source.
  if (!(item.file.empty() && item.line == 0)) item.position = std::move(pos);
  item.detail = WordDetail(e.detail, rules);
  item.advice = Advice(e, item.detail.code, rules);
  return item;
}

// One summary line: field and first point into the entries and the item vector, so a group is
// valid only while both stay in place.
struct Group {
  std::string_view field;
  const Item* first;
  int64_t count = 0;
};

// Items grouped by (field, detail) in the order of their first items. The
// key puts a NUL between the two, so that no field and detail run together
// into another pair's key.
std::vector<Group> NewGroups(const std::vector<Item>& items) {
  std::vector<Group> groups;
  // Maps a key to an index in groups rather than to a pointer, because groups may move its
  // elements as it grows.
  absl::flat_hash_map<std::string, size_t> index;
  for (const Item& item : items) {
    std::string key = item.entry->field;
    key.push_back('\0');
    key.append(item.entry->detail);
    // try_emplace keeps the old index when the key exists. Details "one", "two", "one" under the
    // same field give indexes 0, 1, 0, and so counts of 2 and 1.
    auto [it, inserted] = index.try_emplace(std::move(key), groups.size());
    if (inserted) groups.push_back(Group{item.entry->field, &item});
    ++groups[it->second].count;
  }
  return groups;
}

// The map is ordered by name, so the same counts print in the same order: "hosts 2, services 2".
std::string Kinds(const std::map<std::string, int64_t, std::less<>>& kinds) {
  std::vector<std::string> parts;
  for (const auto& [kind, n] : kinds) parts.push_back(absl::StrCat(kind, " ", n));
  return absl::StrJoin(parts, ", ");
}

std::string Plural(int64_t n, std::string_view one, std::string_view many) {
  return absl::StrCat(n, " ", base::ToAbsl(n == 1 ? one : many));
}

// Lines go out one write each; the first failure ends the report.
class LineWriter {
 public:
  explicit LineWriter(Writer& w) : w_(w) {}

  void Line(const std::string& text) {
    // After a failure later lines are dropped without reaching the writer, and the first error is
    // kept. Callers can therefore print everything and check status once at the end.
    if (status_.ok()) status_ = w_.Write(text);
  }
  base::Status status() const { return status_; }

 private:
  Writer& w_;
  base::Status status_;
};

// The pointers in all refer to elements of the two vectors. Moving a Sorted keeps them valid,
// since the vectors hand over their storage; a copy would still point into the source.
struct Sorted {
  int64_t mapped = 0;
  std::vector<Item> differently, left_out;
  std::vector<const Item*> all;  // in recorded order
};

// Builds the items first and links them in a second pass, because a growing vector would
// invalidate pointers taken earlier.
Sorted SortEntries(const importer::Report& report, const Rules& rules) {
  Sorted s;
  for (const Entry& e : report.entries) {
    switch (e.kind) {
      case Kind::kMapped:
        ++s.mapped;
        break;
      case Kind::kApproximated:
        s.differently.push_back(NewItem(e, rules));
        break;
      case Kind::kUnsupported:
        s.left_out.push_back(NewItem(e, rules));
        break;
    }
  }
  // Both vectors are complete: pointers into them stay valid from here.
  size_t d = 0, l = 0;
  // Entries are visited in the same order as before, so d and l step through each vector in line
  // with its entries. Kinds approximated, unsupported, approximated give differently[0],
  // left_out[0], differently[1].
  for (const Entry& e : report.entries) {
    if (e.kind == Kind::kApproximated) s.all.push_back(&s.differently[d++]);
    if (e.kind == Kind::kUnsupported) s.all.push_back(&s.left_out[l++]);
  }
  return s;
}

void WriteSummary(LineWriter& out, std::string_view heading, std::string_view meaning,
                  const std::vector<Item>& items) {
  if (items.empty()) {
    out.Line(absl::StrFormat("%s: nothing\n", base::ToAbsl(heading)));
    return;
  }
  // The heading counts items, while the lines below count groups; two items with the same field
  // and detail are 2 here but one line there.
  out.Line(absl::StrFormat("%s: %s (%s)\n", base::ToAbsl(heading),
                           Plural(static_cast<int64_t>(items.size()), "item", "items"),
                           base::ToAbsl(meaning)));
  const std::vector<Group> groups = NewGroups(items);
  for (size_t i = 0; i < groups.size() && i < kMaxSummaryGroups; ++i) {
    const Group& g = groups[i];
    // Items of a group share their recorded detail, so the first one's worded text stands for them
    // all.
    out.Line(absl::StrFormat("  %s (%d): %s\n", g.field.empty() ? "-" : base::ToAbsl(g.field),
                             g.count, g.first->detail.text));
  }
  if (groups.size() > kMaxSummaryGroups) {
    // With 12 groups, 8 are printed and this is 4.
    const size_t more = groups.size() - kMaxSummaryGroups;
    out.Line(absl::StrFormat("  and %d more %s, in the list below\n", more,
                             more == 1 ? "kind" : "kinds"));
  }
}

// Empty object and field leave out their column together with its separator, while an empty
// position is replaced by a phrase.
std::string ItemLine(const Item& item) {
  const Entry& e = *item.entry;
  std::string line = absl::StrCat(
      "  ", item.position.empty() ? "(whole configuration)" : item.position, "  ",
      e.object.empty() ? "" : absl::StrCat(base::ToAbsl(e.object), "  "),
      e.field.empty() ? "" : absl::StrCat(base::ToAbsl(e.field), ": "), item.detail.text);
  absl::StrAppend(&line, "; to do: ", base::ToAbsl(item.advice), "\n");
  return line;
}

base::Status RenderText(Writer& w, std::string_view title, const importer::Report& report,
                        const Sorted& s) {
  LineWriter out(w);
  out.Line(absl::StrFormat("%s import report\n\n", base::ToAbsl(title)));
  // Templates and groups expand into several objects each, so only counts
  // by kind say what was written.
  std::string migrated =
      absl::StrCat("Migrated: ", Plural(report.source_objects, "object", "objects"), " read");
  if (!report.source_kinds.empty()) {
    absl::StrAppend(&migrated, " (", Kinds(report.source_kinds), ")");
  }
  // Counts by kind replace the plain total when there are any, so emitted_objects is then not
  // shown in the text; the JSON always has both.
  if (report.emitted_kinds.empty()) {
    absl::StrAppend(&migrated, ", ", Plural(report.emitted_objects, "object", "objects"),
                    " written");
  } else {
    absl::StrAppend(&migrated, "; written: ", Kinds(report.emitted_kinds));
  }
  out.Line(migrated + "\n");
  out.Line(
      absl::StrFormat("  %s carried over unchanged\n", Plural(s.mapped, "setting", "settings")));
  // A zero interval_length means there is no unit to report, and the line is left out.
  if (report.interval_length != absl::ZeroDuration()) {
    out.Line(absl::StrFormat("  interval_length %s: every interval read was counted in this unit\n",
                             base::FormatDuration(report.interval_length)));
  }
  WriteSummary(out, "Behaves differently", "orvel runs these, but not exactly as before",
               s.differently);
  WriteSummary(out, "Left out", "not carried over", s.left_out);
  if (!s.all.empty()) {
    out.Line("\nEvery item, where it stands and what to do:\n");
    for (const Item* item : s.all) {
      // Both labels are 13 characters wide, which lines up the positions that follow.
      out.Line(
          absl::StrCat(item->entry->kind == Kind::kApproximated ? "  differently" : "  left out   ",
                       ItemLine(*item)));
    }
  }
  return out.status();
}

// Builds the whole document in memory before the one write, so an error from the JSON writer
// returns before anything reaches w.
base::Status RenderJSON(Writer& w, std::string_view title, const importer::Report& report,
                        const Sorted& s) {
  std::string text;
  base::JSONWriter j(text, "  ");
  auto kinds = [&j](const std::map<std::string, int64_t, std::less<>>& m) {
    j.BeginObject();
    for (const auto& [kind, n] : m) j.Key(kind).Int(n);
    j.EndObject();
  };
  j.BeginObject();
  j.Key("title").String(title);
  j.Key("interval_length")
      .String(report.interval_length == absl::ZeroDuration()
                  ? ""
                  : base::FormatDuration(report.interval_length));
  j.Key("source_objects").Int(report.source_objects);
  j.Key("emitted_objects").Int(report.emitted_objects);
  j.Key("source_kinds");
  kinds(report.source_kinds);
  j.Key("emitted_kinds");
  kinds(report.emitted_kinds);
  j.Key("carried_over").Int(s.mapped);
  j.Key("differently").Int(static_cast<int64_t>(s.differently.size()));
  j.Key("left_out").Int(static_cast<int64_t>(s.left_out.size()));
  j.Key("items").BeginArray();
  for (const Item* item : s.all) {
    const Entry& e = *item->entry;
    j.BeginObject();
    j.Key("kind").String(e.kind == Kind::kApproximated ? kDifferently : kLeftOut);
    j.Key("position").String(item->position);
    j.Key("file").String(item->file);
    j.Key("line").Int(item->line);
    j.Key("object").String(e.object);
    j.Key("field").String(e.field);
    j.Key("rule").String(item->detail.code);
    // The detail goes out as recorded, without the rule words that the text report adds; tools get
    // the code in "rule" instead.
    j.Key("message").String(e.detail);
    j.Key("advice").String(item->advice);
    j.EndObject();
  }
  j.EndArray();
  j.EndObject();
  ORVEL_RETURN_IF_ERROR(j.status());
  text.push_back('\n');
  return w.Write(text);
}

// The label of a field as the configuration names it, or "" for a label
// that is not a plain name.
std::string_view LabelOf(const cue::Node* label) {
  if (const auto* id = label->As<cue::Ident>()) return id->name;
  if (const auto* lit = label->As<cue::BasicLit>()) return lit->value;
  return {};
}

// The fields of a struct-valued field, or an empty span.
std::span<cue::Node* const> MembersOf(const cue::Field& f) {
  const auto* st = f.value == nullptr ? nullptr : f.value->As<cue::StructLit>();
  return st == nullptr ? std::span<cue::Node* const>() : st->elems;
}

}  // namespace

// Counts by walking the syntax tree, without evaluating the CUE. A top-level field whose value is
// not a struct, such as a timezone string, has no members and adds no kind.
std::map<std::string, int64_t, std::less<>> EmittedKinds(std::string_view cue_text) {
  std::map<std::string, int64_t, std::less<>> kinds;
  base::Result<cue::File> file = cue::ParseFile("generated.cue", cue_text);
  if (!file.ok()) return kinds;
  for (const cue::Node* decl : file->decls()) {
    const auto* f = decl->As<cue::Field>();
    if (f == nullptr) continue;
    const std::string_view kind = LabelOf(f->label);
    if (kind.empty() || kind == "resources") continue;
    for (const cue::Node* member : MembersOf(*f)) {
      const auto* m = member->As<cue::Field>();
      if (m == nullptr) continue;
      ++kinds[std::string(kind)];
      if (kind != "hosts") continue;
      for (const cue::Node* attr : MembersOf(*m)) {
        const auto* a = attr->As<cue::Field>();
        if (a != nullptr && LabelOf(a->label) == "services") {
          // Services are nested in their host, so they are added up across hosts: one host with
          // two and one with none give 2. A host with an empty services struct still creates the
          // key.
          kinds["services"] += static_cast<int64_t>(MembersOf(*a).size());
        }
      }
    }
  }
  return kinds;
}

importer::Report Relativize(const importer::Report& report, std::string_view base) {
  importer::Report out = report;
  // Only the copy's pos pointers are replaced, so the positions held by the input's entries stay
  // as they were.
  for (Entry& e : out.entries) e.pos = e.pos->Relative(base);
  return out;
}

base::Status Render(Writer& w, std::string_view title, const importer::Report& report,
                    const Options& opts) {
  const Rules rules(opts.rules);
  const Sorted s = SortEntries(report, rules);
  if (opts.format == Format::kJSON) return RenderJSON(w, title, report, s);
  return RenderText(w, title, report, s);
}

}  // namespace orvel::importreport
