#pragma once
// What the evaluator's files (eval*.cc) share: its limits and the small
// helpers on errors and atoms. Internal to the evaluator; nothing else
// includes it.

#include <cstddef>
#include <cstdint>

#include "absl/container/inlined_vector.h"
#include "platform/cue/eval.h"
#include "platform/cue/model.h"
#include "platform/cue/text.h"

namespace orvel::cue::detail {

// Nested evaluations (a reference that needs another vertex, which needs
// another ...) beyond this are refused rather than risking the stack.
inline constexpr int kMaxDepth = 800;
// Vertices below this many ancestors are not evaluated.
inline constexpr int kMaxTreeDepth = 1000;
// Past this many ancestors a vertex counts one more against the budget
// for every kLevelsPerUnit further ones (WithinBudget).
inline constexpr int kCheapLevels = 256;
inline constexpr int kLevelsPerUnit = 64;
// Reporting is bounded too, as every problem carries its path: the most
// failed alternatives one empty disjunction is expanded into (nested
// disjunctions multiply them), and the most problems in one list. Both are
// far more than anyone reads.
inline constexpr size_t kMaxReasons = 10000;
inline constexpr size_t kMaxProblems = 1000;
inline constexpr char kTooManyFormat[] = "too many problems: only the first %d are shown";
// Work units a comprehension's yielded value costs (see Yields), and each
// element of a list that an operation builds (counted when the operation
// takes its size and again when the list is made): the reference it is
// made of and the vertex it will be, several times a plain vertex's work.
inline constexpr int64_t kYieldCost = 3;
inline constexpr int64_t kBuiltElementCost = 4;
// Alternatives tried for the disjunctions of one vertex.
inline constexpr size_t kMaxCombinations = 4096;
inline constexpr char kBudgetFormat[] = "evaluation budget exceeded (limit %d)";
// Arcs searched linearly up to this many.
inline constexpr size_t kIndexThreshold = 24;
// Conjuncts of an enclosing vertex searched linearly up to this many when
// looking for a structural cycle (RepeatsAncestor).
inline constexpr size_t kConjIndexThreshold = 24;

inline bool IsReal(const ErrRec* e) {
  return e->code != ErrCode::kIncomplete && e->code != ErrCode::kDelay;
}

// Errors that say nothing about the value, only that it was not worked
// out: an alternative failing so must not leave the others to win.
inline bool Refused(const ErrRec* e) {
  return e->code == ErrCode::kUnsupported || e->code == ErrCode::kLimit;
}

inline const ErrRec* FirstReal(const ErrRec* chain) {
  const ErrRec* found = nullptr;  // the oldest: chains grow at the head
  for (const ErrRec* e = chain; e != nullptr; e = e->next) {
    if (IsReal(e)) found = e;
  }
  return found;
}

inline const ErrRec* Oldest(const ErrRec* chain) {
  const ErrRec* found = nullptr;
  for (const ErrRec* e = chain; e != nullptr; e = e->next) found = e;
  return found;
}

inline KindMask AtomKind(const Val* v) {
  switch (v->kind) {
    case VK::kNull:
      return kNullKind;
    case VK::kBool:
      return kBoolKind;
    case VK::kNum:
      return (v->flags & kValInt) ? kIntKind : kFloatKind;
    case VK::kString:
      return kStringKind;
    case VK::kBytes:
      return kBytesKind;
    default:
      return 0;
  }
}

inline const NumVal* AsNum(const Val* v) { return static_cast<const NumVal*>(v); }
inline const StrVal* AsStr(const Val* v) { return static_cast<const StrVal*>(v); }
inline bool AsBool(const Val* v) { return static_cast<const BoolVal*>(v)->b; }

inline bool AtomEqual(const Val* a, const Val* b) {
  if (AtomKind(a) != AtomKind(b)) return false;
  switch (a->kind) {
    case VK::kNull:
      return true;
    case VK::kBool:
      return AsBool(a) == AsBool(b);
    case VK::kNum:
      return AsNum(a)->d == AsNum(b)->d;
    case VK::kString:
    case VK::kBytes:
      return AsStr(a)->s == AsStr(b)->s;
    default:
      return false;
  }
}

}  // namespace orvel::cue::detail
