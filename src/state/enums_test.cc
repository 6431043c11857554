/*
 * Pins the words, numbers and error texts of the state enumerations. The four types with
 * upper-case words go through one helper that holds String, MarshalText and the matching parse
 * function against a word list, while the toggles have loops of their own because they match
 * exactly and their words start at 1. Values outside the tables are made with static_cast, which
 * is well defined because the enums have the fixed underlying type uint8_t. The tests share no
 * state, so their order does not matter.
 */
#include "state/enums.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "base/strings.h"

namespace {

namespace base = orvel::base;
namespace state = orvel::state;
using state::HandlerTrigger;
using state::NotifyKind;
using state::ObjectToggle;
using state::ProgramToggle;
using state::StateType;
using state::Status;

// Every value of the table writes its word, and reads back from the word in
// upper, lower and mixed case.
template <class E>
void ExpectWords(const std::vector<std::string>& words,
                 const std::function<base::Result<E>(std::string_view)>& parse) {
  // The index is the numeric value, so a list must begin with the word of 0 and follow the
  // enumerators without a gap: words[3] of the Status list, "CRITICAL", is held against
  // static_cast<Status>(3). A word missing at the end of a list goes unnoticed here.
  for (size_t i = 0; i < words.size(); ++i) {
    const E v = static_cast<E>(i);
    const std::string& word = words[i];
    SCOPED_TRACE(word);
    EXPECT_EQ(state::String(v), word);
    base::Result<std::string_view> text = state::MarshalText(v);
    // A fatal failure returns from this helper only; the calling test goes on with its next word
    // list.
    ASSERT_TRUE(text.ok()) << text.error().Text();
    EXPECT_EQ(*text, word);
    // Only the first letter goes back to upper case, so "STATUS_CHANGE" is also tried as
    // "Status_change". Writing mixed[0] needs a non-empty word.
    std::string mixed = absl::AsciiStrToLower(word);
    mixed[0] = absl::ascii_toupper(mixed[0]);
    for (const std::string& form : {word, absl::AsciiStrToLower(word), mixed}) {
      base::Result<E> got = parse(form);
      ASSERT_TRUE(got.ok()) << form << ": " << got.error().Text();
      EXPECT_EQ(*got, v) << form;
    }
  }
}

// The type argument is spelled out because E cannot be deduced from a plain function passed as
// std::function. It also picks the String and MarshalText overloads inside the helper.
TEST(EnumText, EveryWordBothWays) {
  ExpectWords<Status>({"PENDING", "OK", "WARNING", "CRITICAL", "UNKNOWN"}, state::ParseStatus);
  ExpectWords<StateType>({"SOFT", "HARD"}, state::ParseStateType);
  ExpectWords<NotifyKind>(
      {"PROBLEM", "RECOVERY", "STATUS_CHANGE", "FLAPPING_START", "FLAPPING_STOP", "ACKNOWLEDGEMENT",
       "DOWNTIME_START", "DOWNTIME_END", "DOWNTIME_CANCELLED", "CUSTOM"},
      state::ParseNotifyKind);
  // Words repeat across types with other numbers: RECOVERY is 2 here but 1 as a NotifyKind, so a
  // text has meaning only together with its type.
  ExpectWords<HandlerTrigger>({"SOFT", "HARD", "RECOVERY"}, state::ParseHandlerTrigger);
}

TEST(EnumText, ParseFoldsUnicodeSimpleCase) {
  // KELVIN SIGN folds to k and LONG S to s; nothing else reaches ASCII.
  EXPECT_EQ(state::ParseStatus("o\xe2\x84\xaa").value_or(Status::kPending), Status::kOk);
  // The value_or fallback differs from the wanted value in these checks, so a failed parse cannot
  // pass for a match.
  EXPECT_EQ(state::ParseStateType("\xc5\xbfoft").value_or(StateType::kHard), StateType::kSoft);
  EXPECT_EQ(state::ParseNotifyKind("ac\xe2\x84\xaanowledgement").value_or(NotifyKind::kCustom),
            NotifyKind::kAcknowledgement);
  // Besides the look-alike letters, these cover a stray byte that is not valid UTF-8, a prefix, a
  // longer word, surrounding spaces and the empty text. The last entry gives its length, 3,
  // because a view built from the bare literal would stop at the NUL and hold just "O".
  const std::string_view rejected[] = {
      "pend\xc4\xb1ng",  // dotless i
      "PEND\xc4\xb0NG",  // dotted capital I
      "o\xef\xbc\xab",   // fullwidth K
      "OK\xff",         "O", "OKAY", "OK ", " OK", "", std::string_view("O\0K", 3)};
  for (std::string_view text : rejected) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(state::ParseStatus(text).ok());
  }
}

// A caller may depend on the message or on the wrapped error value, so both are checked for each
// type that has MarshalText.
TEST(EnumText, FailuresWrapUnknownEnum) {
  struct Case {
    // Keeping only the status drops the value type, which lets results of different enumerations
    // share one table.
    base::Status got;
    std::string message;
  };
  // Parse failures quote the text they were given, escaping unprintable bytes; MarshalText
  // failures give the number in decimal. The values 2 and 10 are the first ones past their tables,
  // and 255 is the largest the byte can hold.
  const Case cases[] = {
      {state::ParseStatus("warn").status(), R"(state: unknown enum value: status "warn")"},
      {state::ParseStatus("\x01").status(), R"(state: unknown enum value: status "\x01")"},
      {state::ParseStateType("FIRM").status(), R"(state: unknown enum value: state type "FIRM")"},
      {state::ParseNotifyKind("").status(), R"(state: unknown enum value: notify kind "")"},
      {state::ParseHandlerTrigger("ok").status(),
       R"(state: unknown enum value: handler trigger "ok")"},
      {state::MarshalText(static_cast<Status>(7)).status(), "state: unknown enum value: status 7"},
      {state::MarshalText(static_cast<StateType>(2)).status(),
       "state: unknown enum value: state type 2"},
      {state::MarshalText(static_cast<NotifyKind>(10)).status(),
       "state: unknown enum value: notify kind 10"},
      {state::MarshalText(static_cast<HandlerTrigger>(255)).status(),
       "state: unknown enum value: handler trigger 255"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ASSERT_FALSE(c.got.ok());
    EXPECT_EQ(c.got.error().Text(), c.message);
    // Equal text does not prove wrapping, since an unrelated error could carry the same words.
    EXPECT_TRUE(base::Is(c.got, state::kErrUnknownEnum));
  }
}

// String answers even where MarshalText refuses. Status 7 therefore prints exactly like the real
// kUnknown, which is 4, and the printed word cannot tell the two apart.
TEST(EnumText, StringOfValuesOutsideTheTables) {
  EXPECT_EQ(state::String(static_cast<Status>(7)), "UNKNOWN");
  EXPECT_EQ(state::String(static_cast<StateType>(2)), "UNKNOWN");
  EXPECT_EQ(state::String(static_cast<NotifyKind>(10)), "UNKNOWN");
  EXPECT_EQ(state::String(static_cast<HandlerTrigger>(3)), "UNKNOWN");
  EXPECT_EQ(state::String(state::Kind::kHost), "host");
  EXPECT_EQ(state::String(state::Kind::kService), "service");
  EXPECT_EQ(state::String(state::Kind::kProcess), "process");
  EXPECT_EQ(state::String(static_cast<state::Kind>(3)), "unknown");
}

// The test is a plain numeric comparison with kOk, which is 1: kPending (0) falls below it, and 7,
// though it has no name, counts as a problem. Renumbering the enumerators would change the
// outcome.
TEST(Status, IsProblemAboveOK) {
  EXPECT_FALSE(state::IsProblem(Status::kPending));
  EXPECT_FALSE(state::IsProblem(Status::kOk));
  EXPECT_TRUE(state::IsProblem(Status::kWarning));
  EXPECT_TRUE(state::IsProblem(Status::kCritical));
  EXPECT_TRUE(state::IsProblem(Status::kUnknown));
  EXPECT_TRUE(state::IsProblem(static_cast<Status>(7)));
}

TEST(Status, FromExitCode) {
  struct Case {
    int code;
    Status want;
  };
  // Codes on both sides of the range 0 to 2 land in the default branch. The plugin's 3 gets no
  // case of its own; it is UNKNOWN for the same reason as 127 or -9.
  const Case cases[] = {{0, Status::kOk},        {1, Status::kWarning},   {2, Status::kCritical},
                        {3, Status::kUnknown},   {-1, Status::kUnknown},  {-9, Status::kUnknown},
                        {126, Status::kUnknown}, {127, Status::kUnknown}, {255, Status::kUnknown}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(state::NewStatus(c.code), c.want);
  }
}

TEST(Toggles, ExactWordsOnly) {
  const std::vector<std::string> object_words = {"active_checks", "flap_detection",
                                                 "event_handler"};
  for (size_t i = 0; i < object_words.size(); ++i) {
    SCOPED_TRACE(object_words[i]);
    // Value 0 is kNone and has no word of its own, so the first word belongs to 1.
    const auto want = static_cast<ObjectToggle>(i + 1);
    EXPECT_EQ(state::String(want), object_words[i]);
    // The fallback kNone is never the wanted value here, as i + 1 is at least 1; a failed parse
    // therefore shows up.
    EXPECT_EQ(state::ParseObjectToggle(object_words[i]).value_or(ObjectToggle::kNone), want);
  }
  const std::vector<std::string> program_words = {"execute_host_checks", "execute_service_checks",
                                                  "flap_detection", "event_handlers"};
  for (size_t i = 0; i < program_words.size(); ++i) {
    SCOPED_TRACE(program_words[i]);
    const auto want = static_cast<ProgramToggle>(i + 1);
    EXPECT_EQ(state::String(want), program_words[i]);
    EXPECT_EQ(state::ParseProgramToggle(program_words[i]).value_or(ProgramToggle::kNone), want);
  }
  // One word, two numbers.
  EXPECT_EQ(static_cast<int>(*state::ParseObjectToggle("flap_detection")), 2);
  // The same word is 2 for an object and 3 for the program, so a number must not be carried from
  // one toggle type to the other; the word has to be parsed by the right function.
  EXPECT_EQ(static_cast<int>(*state::ParseProgramToggle("flap_detection")), 3);

  EXPECT_EQ(state::String(ObjectToggle::kNone), "unknown");
  EXPECT_EQ(state::String(static_cast<ObjectToggle>(4)), "unknown");
  EXPECT_EQ(state::String(ProgramToggle::kNone), "unknown");
  EXPECT_EQ(state::String(static_cast<ProgramToggle>(9)), "unknown");
}

// Unlike the status words, toggle words do not fold case. "unknown" is what String gives for
// kNone, yet it is refused here, so kNone does not survive a round trip. Each list also holds the
// other type's near twin: "event_handlers" is a program word and "event_handler" an object word.
TEST(Toggles, OtherTextsFailWithoutSentinel) {
  for (std::string_view text :
       {"Active_Checks", "ACTIVE_CHECKS", "unknown", "", "event_handlers"}) {
    SCOPED_TRACE(text);
    base::Result<ObjectToggle> got = state::ParseObjectToggle(text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), "state: unknown object toggle " + base::Quote(text));
    // Callers cannot recognise a bad toggle by kErrUnknownEnum; they have only the failure itself
    // and its text.
    EXPECT_FALSE(base::Is(got.error(), state::kErrUnknownEnum));
  }
  for (std::string_view text : {"Flap_Detection", "unknown", "event_handler", "a\tb"}) {
    SCOPED_TRACE(text);
    base::Result<ProgramToggle> got = state::ParseProgramToggle(text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), "state: unknown program toggle " + base::Quote(text));
    EXPECT_FALSE(base::Is(got.error(), state::kErrUnknownEnum));
  }
  // The loops build their expected text with base::Quote, so a change in quoting would move both
  // sides together. This literal pins the escaped form.
  EXPECT_EQ(state::ParseProgramToggle("a\tb").error().Text(),
            R"(state: unknown program toggle "a\tb")");
}

}  // namespace
