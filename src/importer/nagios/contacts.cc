// Contacts, notification policies and escalation levels.

#include <algorithm>
#include <optional>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "importer/nagios/builder.h"

namespace orvel::importer::nagios {

using detail::Has;
using detail::SourceOf;
using detail::Val;

namespace {

// The result of reading one Nagios options string. The views in disabled point at string literals,
// so they stay valid after the options text they were derived from is gone.
struct Kinds {
  std::vector<std::string_view> disabled;
  std::string detail;  // empty when the options need no approximation
};

// Works by subtraction: every kind starts enabled, and each letter that is absent adds its kinds
// to disabled. Letters are found by a plain character search, so commas and blanks need no
// splitting. For a host with "d,r", u is missing, so PROBLEM stays on, the flapping and downtime
// kinds are disabled, and detail reports u.
Kinds NotificationKinds(std::string_view options, bool is_host) {
  Kinds out;
  // Both cases must leave before the letter search. Neither an empty string nor "all" contains a
  // letter searched for below, so either would end up with all eight kinds disabled instead of
  // none.
  if (options.empty() || options == "all") return out;
  // Matches only when "n" is the whole string; a list that holds n beside other letters is judged
  // by those letters.
  if (options == "n") {
    out.disabled = {"PROBLEM",       "RECOVERY",       "STATUS_CHANGE", "FLAPPING_START",
                    "FLAPPING_STOP", "DOWNTIME_START", "DOWNTIME_END",  "DOWNTIME_CANCELLED"};
    return out;
  }
  const std::string_view problems = is_host ? "du" : "wuc";
  auto has = [&](char c) { return options.find(c) != std::string_view::npos; };
  std::vector<std::string> missing;
  for (char c : problems) {
    if (!has(c)) missing.emplace_back(1, c);
  }
  // One PROBLEM kind stands for all problem states, so it can be switched off only when none of
  // them is wanted. A service with "r" misses w, u and c, three of three, and loses PROBLEM and
  // STATUS_CHANGE.
  if (missing.size() == problems.size()) {
    out.disabled.insert(out.disabled.end(), {"PROBLEM", "STATUS_CHANGE"});
  }
  if (!has('r')) out.disabled.push_back("RECOVERY");
  if (!has('f')) out.disabled.insert(out.disabled.end(), {"FLAPPING_START", "FLAPPING_STOP"});
  if (!has('s')) {
    out.disabled.insert(out.disabled.end(),
                        {"DOWNTIME_START", "DOWNTIME_END", "DOWNTIME_CANCELLED"});
  }
  // With no letter missing, or with all of them missing, the translation of problem states is
  // exact and needs no note. Only a partial list is approximated: a service with "c,r" reports
  // "w,u".
  if (!missing.empty() && missing.size() < problems.size()) {
    out.detail = absl::StrCat(
        "notification_options ", base::Quote(options),
        " enables some but not all problem states; orvel has one PROBLEM kind, so state(s) ",
        absl::StrJoin(missing, ","), " will now notify though they did not before (M5)");
  }
  return out;
}

// first_notification as a whole number; missing, unreadable or below 0 (a
// threshold must not be negative) counts as 0.
int64_t FirstNotificationOf(const Resolved& esc) {
  base::Result<int64_t> n = base::ParseInt64(base::TrimSpace(Val(esc, "first_notification")));
  return n.ok() && *n > 0 ? *n : 0;
}

// Makes owning copies, because the helpers that take command lists work on spans of std::string.
std::vector<std::string> ToStrings(const std::vector<std::string_view>& views) {
  return {views.begin(), views.end()};
}

// The words of a shell command line, quotes removed, with every operator
// outside quotes kept as a word of its own; nothing when the line uses
// what a plain word list cannot show (substitutions, escapes, an unclosed
// quote).
std::optional<std::vector<std::string>> ShellWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  // Tracked apart from word, since a pair of quotes with nothing between them is still an
  // argument: it leaves word empty but must be pushed.
  bool in_word = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\'' || c == '"') {
      // The quote ends at the next character of the same kind, so a quote of the other kind inside
      // it is ordinary text.
      const size_t end = line.find(c, i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      const std::string_view quoted = line.substr(i + 1, end - i - 1);
      // Within double quotes the shell still runs substitutions, whereas single quotes make them
      // literal, so only the former are checked.
      if (c == '"' && (quoted.find('`') != std::string_view::npos ||
                       quoted.find("$(") != std::string_view::npos)) {
        return std::nullopt;
      }
      // Appends rather than starting a new word, because quoted and bare pieces that touch form
      // one argument: a"b c"d gives the single word "ab cd".
      word.append(quoted);
      in_word = true;
      // Moves to the closing quote; the loop's own increment then steps past it.
      i = end;
      continue;
    }
    if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before it collects the next
      // word.
      word.clear();
      in_word = false;
      continue;
    }
    // Only a dollar sign followed by an opening parenthesis is refused. Any other dollar sign
    // passes, which lets Nagios macros such as $CONTACTEMAIL$ survive as words.
    if (c == '`' || c == '\\' || (c == '$' && i + 1 < line.size() && line[i + 1] == '(')) {
      return std::nullopt;
    }
    // Operators end the current word even without a blank, and are stored one character at a time,
    // so "a||b" becomes a, |, |, b. IsMailPipe counts on this to turn down anything beyond a
    // single pipe.
    if (c == '|' || c == ';' || c == '&' || c == '<' || c == '>' || c == '(' || c == ')' ||
        c == '\n') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      words.emplace_back(1, c);
      continue;
    }
    word.push_back(c);
    in_word = true;
  }
  // The last word has no separator after it to push it.
  if (in_word) words.push_back(std::move(word));
  return words;
}

// Lets a program match by name whether the line gives a full path or not: "/usr/bin/mail" and
// "mail" both yield "mail". A path without a slash is returned unchanged.
std::string_view BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Whether line only formats a text and pipes it to a mail program that
// sends it to $CONTACTEMAIL$: "printf ... | mail -s subject $CONTACTEMAIL$",
// as Nagios's sample notification commands are. The address must be the
// mail program's last word and appear nowhere else, and the mail program
// takes no option but its subject.
bool IsMailPipe(std::string_view line) {
  const std::optional<std::vector<std::string>> words = ShellWords(line);
  if (!words || words->empty()) return false;
  // Splits at the first pipe. A pipe at the very beginning has no producer in front of it and is
  // refused.
  const auto pipe = std::find(words->begin(), words->end(), "|");
  if (pipe == words->end() || pipe == words->begin()) return false;
  const std::string_view producer = BaseName(words->front());
  if (producer != "printf" && producer != "echo") return false;
  const std::vector<std::string> left(words->begin(), pipe);
  const std::vector<std::string> right(pipe + 1, words->end());
  static constexpr std::string_view kOperators = "|;&<>()\n";
  // The pipe used for the split belongs to neither side, so an operator found here is an
  // additional one: a redirection, a second pipe or another command. Such a line does more than
  // send mail.
  for (const std::vector<std::string>* part : {&left, &right}) {
    for (const std::string& w : *part) {
      if (w.size() == 1 && kOperators.find(w[0]) != std::string_view::npos) return false;
    }
  }
  // Searches inside each word, so an address embedded in a longer argument of the producer is
  // found as well.
  for (const std::string& w : left) {
    if (w.find("$CONTACTEMAIL$") != std::string::npos) return false;
  }
  if (right.size() < 2) return false;
  const std::string_view mailer = BaseName(right.front());
  if (mailer != "mail" && mailer != "mailx" && mailer != "bsd-mailx" && mailer != "s-nail") {
    return false;
  }
  if (right.back() != "$CONTACTEMAIL$") return false;
  // Visits the words strictly between the mail program and the final address. In "mail -s subject
  // $CONTACTEMAIL$" the -s at index 1 skips the subject at index 2, and the loop ends before the
  // address at index 3.
  for (size_t i = 1; i + 1 < right.size(); ++i) {
    // The bound makes sure that the word after -s is not the address itself: "mail -s
    // $CONTACTEMAIL$" has three words, fails the test and is refused.
    if (right[i] == "-s" && i + 2 < right.size()) {
      ++i;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

// Needs groups_ and model_.commands filled beforehand. Labels are copied from the former, and
// MailsOnly looks commands up in the latter; without them, a contact that only mails would be
// built as a command contact.
void EmitBuilder::BuildContacts() {
  for (const Resolved& obj : flat_.objects) {
    if (obj.type != "contact") continue;
    const std::string name(Val(obj, "contact_name"));
    // The name is the key in model_.contacts and part of every report, so an object without one
    // cannot be emitted.
    if (name.empty()) continue;
    EmitContact c = BuildContact(name, obj);
    if (auto it = groups_.contact_labels.find(name); it != groups_.contact_labels.end()) {
      c.labels = it->second;
    }
    c.notification_period = BuildContactPeriod(name, obj);
    // When two contact objects share a name, the later one in flat_.objects replaces the earlier
    // one entirely.
    model_.contacts.insert_or_assign(name, std::move(c));
  }
}

// Fills the address and filters for every contact, then chooses the class. With no commands, or
// with commands that MailsOnly accepts, cls keeps its default; otherwise the contact becomes
// kCommand and carries its command text.
EmitContact EmitBuilder::BuildContact(const std::string& name, const Resolved& obj) {
  EmitContact c;
  c.name = name;
  c.pos = obj.pos;
  c.address = std::string(Val(obj, "email"));
  const std::vector<std::string> host =
      ToStrings(SplitTrimComma(Val(obj, "host_notification_commands")));
  const std::vector<std::string> service =
      ToStrings(SplitTrimComma(Val(obj, "service_notification_commands")));
  // Has to come before the early returns below, so that mail contacts get their filters too.
  BuildContactFilters(c, obj);
  if (host.empty() && service.empty()) return c;
  if (MailsOnly(name, obj, host, service)) return c;
  c.cls = ContactClass::kCommand;
  // The service command is the main one, and the host command takes its place only when there is
  // no service command.
  c.command = InlineResources(service.empty() ? host.front() : service.front());
  if (!host.empty()) {
    std::string host_command = InlineResources(host.front());
    // Compared after InlineResources, so host_command is set only when the final texts differ. A
    // contact with only host commands therefore has that text in command and an empty
    // host_command.
    if (host_command != c.command) c.host_command = std::move(host_command);
  }
  // Only the first entry of each list was used above. The report prints both full lists, so that
  // the dropped commands can be seen.
  if (host.size() > 1 || service.size() > 1) {
    Record(absl::StrCat("contact/", name),
           "host_notification_commands/service_notification_commands", Kind::kApproximated, obj.pos,
           absl::StrCat("a contact runs one command for services and one for hosts; kept ",
                        base::Quote(c.command), ", host list ", base::FormatList(host),
                        ", service list ", base::FormatList(service), " (M5)"));
  }
  return c;
}

// A contact whose every notification command only mails $CONTACTEMAIL$
// becomes an e-mail contact: orvel's own delivery sends the mail and
// reports how it went, where the pipe would fail silently.
bool EmitBuilder::MailsOnly(const std::string& name, const Resolved& obj,
                            std::span<const std::string> host,
                            std::span<const std::string> service) {
  // Without an address there is nothing an e-mail contact could send to, so the contact keeps its
  // commands.
  if (Val(obj, "email").empty()) return false;
  std::vector<std::string> commands;
  for (std::span<const std::string> list : {host, service}) {
    for (const std::string& command : list) {
      auto it = model_.commands.find(CommandName(command));
      // A single unknown or non-mail command in either list decides for the whole contact. Nothing
      // has been recorded at this point, so the caller can go on to build a command contact.
      if (it == model_.commands.end() || !IsMailPipe(it->second.line)) return false;
      commands.push_back(std::string(CommandName(command)));
    }
  }
  // The host and service lists may name the same command; the report should name it once.
  commands = DedupSorted(std::move(commands));
  Record(absl::StrCat("contact/", name), "host_notification_commands/service_notification_commands",
         Kind::kApproximated, obj.pos,
         absl::StrCat("command(s) ", absl::StrJoin(commands, ", "),
                      " only pipe a text to a mail program for $CONTACTEMAIL$; the contact is "
                      "an e-mail contact to ",
                      base::Quote(Val(obj, "email")),
                      ", and orvel's mail delivery sends its own subject and body in place of "
                      "the command's text"));
  return true;
}

// Sets, for hosts and services separately, the list of notice words and a flag for whether the
// option was declared. The flag tells an absent option from one that is declared but selects
// nothing, since both leave the list empty.
void EmitBuilder::BuildContactFilters(EmitContact& c, const Resolved& obj) {
  // Nagios's letters as the schema's notice words; "n" is none, "a" all.
  struct Letter {
    char letter;
    std::string_view word;
  };
  static constexpr Letter kHost[] = {
      {'d', "down"}, {'u', "unreachable"}, {'r', "recovery"}, {'f', "flapping"}, {'s', "downtime"}};
  static constexpr Letter kService[] = {{'w', "warning"},  {'u', "unknown"},  {'c', "critical"},
                                        {'r', "recovery"}, {'f', "flapping"}, {'s', "downtime"}};
  const auto words = [&](std::string_view key, std::span<const Letter> letters,
                         std::vector<std::string>& out) {
    if (!Has(obj, key)) return false;
    const std::vector<std::string> given = ToStrings(SplitTrimComma(Val(obj, key)));
    const bool all = std::find(given.begin(), given.end(), "a") != given.end();
    // Goes through the table rather than the input, so the words come out in a fixed order,
    // repeated letters count once and unknown letters are ignored. For a host, "r,d,d" gives down,
    // recovery; "n" matches no entry and gives an empty list.
    for (const Letter& l : letters) {
      if (all || std::find(given.begin(), given.end(), std::string(1, l.letter)) != given.end()) {
        out.emplace_back(l.word);
      }
    }
    Record(absl::StrCat("contact/", c.name), key, Kind::kMapped, SourceOf(obj, key),
           absl::StrCat(key == "host_notification_options" ? "host" : "service",
                        "_notifications: ", base::FormatList(out)));
    return true;
  };
  c.host_notifications_set = words("host_notification_options", kHost, c.host_notifications);
  c.service_notifications_set =
      words("service_notification_options", kService, c.service_notifications);
}

// The service period wins, and the host period is used only when no service period is declared. A
// report is made only when both are present and their texts differ.
std::string EmitBuilder::BuildContactPeriod(const std::string& name, const Resolved& obj) {
  const std::string object = absl::StrCat("contact/", name);
  const std::string* host = obj.Value("host_notification_period");
  const std::string* service = obj.Value("service_notification_period");
  std::string_view key;
  if (service != nullptr) {
    key = "service_notification_period";
    if (host != nullptr && *host != *service) {
      Record(object, "host_notification_period", Kind::kApproximated,
             SourceOf(obj, "host_notification_period"),
             absl::StrCat("#Contact has one notification_period; kept service_notification_period ",
                          base::Quote(*service), ", dropped host_notification_period ",
                          base::Quote(*host),
                          " (mirrors host_notification_commands/service_notification_commands)"));
    }
  } else if (host != nullptr) {
    key = "host_notification_period";
  } else {
    // Neither period is declared, so there is no key to resolve or to report under.
    return "";
  }
  return ResolvePeriod(object, key, Val(obj, key), SourceOf(obj, key));
}

// Used for hosts, services and escalations alike, so their contacts and contact_groups are
// expanded by the same rules.
std::vector<std::string> EmitBuilder::ExpandContacts(const Resolved& obj, std::string_view object) {
  return ExpandNamesAndGroups(obj, object, "contacts", "contact_groups", ContactgroupExpansion());
}

// Builds the object's own contacts as a single level without an end, then lets
// AppendEscalationLevels cut it up around the escalations. An object with no contacts, no options
// and no escalations gets no policy, even if it declares an interval or a period.
std::optional<EmitPolicy> EmitBuilder::BuildPolicy(const Resolved& obj, std::string_view object,
                                                   std::span<const Resolved* const> escalations) {
  std::vector<std::string> contacts = ExpandContacts(obj, object);
  const std::string_view options = Val(obj, "notification_options");
  if (contacts.empty() && options.empty() && escalations.empty()) return std::nullopt;
  // The object type selects the letter set; any type other than "host" is read with the service
  // letters.
  Kinds kinds = NotificationKinds(options, obj.type == "host");
  if (!kinds.detail.empty()) {
    Record(object, "notification_options", Kind::kApproximated,
           SourceOf(obj, "notification_options"), std::move(kinds.detail));
  }
  std::vector<EmitEscalationLevel> levels;
  levels.reserve(1 + escalations.size());
  levels.push_back(EmitEscalationLevel{.contacts = std::move(contacts),
                                       .threshold = 0,
                                       .renotify_interval = NotificationInterval(obj),
                                       .disabled_kinds = std::move(kinds.disabled)});
  EmitPolicy policy;
  policy.name = std::string(object);
  policy.period = ResolvePeriod(object, "notification_period", Val(obj, "notification_period"),
                                SourceOf(obj, "notification_period"));
  // The policy period has to be resolved first, because escalation levels are compared with it
  // before a period difference is reported.
  policy.levels = AppendEscalationLevels(std::move(levels), escalations, object, policy.period);
  return policy;
}

// Fills the host and service indexes with pointers into flat_.objects, in the order of that
// container. The container must therefore stay unchanged while the indexes are in use. An
// escalation that reaches no target is reported and left out.
void EmitBuilder::IndexEscalations() {
  for (const Resolved& obj : flat_.objects) {
    const bool host_escalation = obj.type == "hostescalation";
    if (!host_escalation && obj.type != "serviceescalation") continue;
    std::string_view host_text = Val(obj, "host_name");
    // This text only labels the reports; the targets themselves come from ExpandHostTargets.
    if (host_text.empty()) host_text = Val(obj, "hostgroup_name");
    if (host_escalation) {
      const std::string object = absl::StrCat("hostescalation/", base::ToAbsl(host_text));
      const std::vector<std::string> hosts = ExpandHostTargets(obj, object);
      if (hosts.empty()) {
        Record(object, "host_name/hostgroup_name", Kind::kUnsupported, obj.pos,
               "no host could be resolved for this escalation; it was not attached to any "
               "policy (M6)");
        continue;
      }
      for (const std::string& host : hosts) host_escalations_by_host_[host].push_back(&obj);
      Record(object, "host_name/hostgroup_name", Kind::kMapped, obj.pos,
             absl::StrFormat("attached to %d host(s): %s (M6, same fan-out as C2)", hosts.size(),
                             absl::StrJoin(hosts, ", ")));
      continue;
    }

    const std::string_view description = Val(obj, "service_description");
    const std::string object =
        absl::StrCat("serviceescalation/", base::ToAbsl(host_text), "/", base::ToAbsl(description));
    // Does not skip the escalation: targets given through hosts or host groups are still attached
    // below.
    if (Has(obj, "servicegroup_name")) {
      Record(object, "servicegroup_name", Kind::kUnsupported, SourceOf(obj, "servicegroup_name"),
             "servicegroup-driven escalation targets are not resolved (out of scope)");
    }
    const std::vector<std::string> hosts = ExpandHostTargets(obj, object);
    if (description.empty() || hosts.empty()) {
      Record(object, "host_name/hostgroup_name", Kind::kUnsupported, obj.pos,
             "no host could be resolved for this escalation, or service_description is empty; it "
             "was not attached to any policy (M6)");
      continue;
    }
    const Position& pos = SourceOf(obj, "service_description");
    // A description treated as a regular expression is reported and skipped, before it could be
    // expanded as a list of names.
    if (RegexpEngaged(description, use_regexp_, use_true_regexp_)) {
      RecordEngaged(object, "service_description", pos);
      continue;
    }
    size_t pairs = 0;
    for (const std::string& host : hosts) {
      // The description is expanded anew for each host, against the services of that host, so
      // hosts can contribute different numbers of pairs. Three hosts with two matches each make
      // six.
      for (std::string& d : ExpandList(description, ServiceDescriptions(host), pos).names) {
        service_escalations_by_key_[ServiceKey{host, std::move(d)}].push_back(&obj);
        ++pairs;
      }
    }
    // Hosts may resolve while none of them has a matching service, which is why pairs decides here
    // and not the number of hosts.
    if (pairs > 0) {
      Record(object, "host_name/hostgroup_name/service_description", Kind::kMapped, obj.pos,
             absl::StrFormat("attached to %d (host, service) pair(s) across %d host(s) (M6, same "
                             "fan-out as C2)",
                             pairs, hosts.size()));
    } else {
      Record(object, "service_description", Kind::kUnsupported, obj.pos,
             "no (host, service) pair could be resolved for this escalation; it was not attached "
             "to any policy (M6)");
    }
  }
}

// Nagios sends notice n to the union of the escalations whose
// first_notification..last_notification covers n, and to the object's own
// contacts when none does. orvel walks a ladder instead, each level taking
// `threshold` notices before the next one takes over: the notice numbers
// are cut wherever the set of covering escalations changes, and each piece
// becomes one level as long as the piece.
std::vector<EmitEscalationLevel> EmitBuilder::AppendEscalationLevels(
    std::vector<EmitEscalationLevel> levels, std::span<const Resolved* const> escalations,
    std::string_view object, std::string_view policy_period) {
  // Returns the single level as it is, with threshold 0, which stands for no end.
  if (escalations.empty()) return levels;
  // The incoming levels must not be empty. The object's own level is taken out here and put back
  // for each stretch of notices that no escalation covers.
  const EmitEscalationLevel base = std::move(levels.back());
  levels.pop_back();
  // The notices one accepted escalation covers, with both ends included.
  struct Range {
    const Resolved* esc;
    int64_t first;  // from 1
    int64_t last;   // 0: no end
  };
  std::vector<Range> ranges;
  ranges.reserve(escalations.size());
  // Starting at 1 makes the pieces begin with the first notice and keeps cuts from being empty. If
  // every escalation is refused below, the one piece left is the base level without an end.
  std::vector<int64_t> cuts = {1};
  for (const Resolved* esc : escalations) {
    // A first_notification of 0 and one of 1 both start at the first notice.
    const int64_t first = std::max<int64_t>(FirstNotificationOf(*esc), 1);
    // Nagios reads a missing last_notification as a negative number, so
    // every notice lies past it and the escalation never takes over.
    base::Result<int64_t> last = base::ParseInt64(base::TrimSpace(Val(*esc, "last_notification")));
    // A range from 3 to 2 covers nothing and is refused; 3 to 3 covers one notice and is kept. A
    // last value of 0 passes, as it means no end.
    if (!last.ok() || *last < 0 || (*last > 0 && *last < first)) {
      Record(object, "last_notification", Kind::kUnsupported,
             Has(*esc, "last_notification") ? SourceOf(*esc, "last_notification") : esc->pos,
             absl::StrCat(Has(*esc, "last_notification")
                              ? absl::StrCat("last_notification ",
                                             base::Quote(Val(*esc, "last_notification")),
                                             " ends before first_notification")
                              : std::string("last_notification is not declared"),
                          "; Nagios never uses this escalation, so it was not attached (write "
                          "last_notification 0 for no end)"));
      continue;
    }
    ranges.push_back({esc, first, *last});
    cuts.push_back(first);
    // The last notice still belongs to the range, so the covering set changes one notice later.
    if (*last != 0) cuts.push_back(*last + 1);
  }
  // Ranges 3 to no end and 2 to 4 give the cuts 1, 3, 2, 5, sorted to 1, 2, 3, 5. The levels are
  // then base for one notice, the second escalation for one, both for two, and the first without
  // end.
  std::sort(cuts.begin(), cuts.end());
  // A repeated cut would make a piece of length 0, which would read as a level without an end.
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

  std::vector<const Resolved*> previous;
  // Needed because previous starts out empty: an uncovered first piece would look unchanged,
  // although there is no level yet to extend.
  bool first_piece = true;
  // Shared by all pieces, so an escalation active in several of them has its options reported
  // once.
  absl::flat_hash_set<const Resolved*> described;
  for (size_t i = 0; i < cuts.size(); ++i) {
    const int64_t from = cuts[i];
    std::vector<const Resolved*> active;
    for (const Range& r : ranges) {
      if (r.first <= from && (r.last == 0 || from <= r.last)) active.push_back(r.esc);
    }
    // The last piece has no next cut and gets length 0, the mark for no end.
    const int64_t length = i + 1 < cuts.size() ? cuts[i + 1] - from : 0;
    if (!first_piece && active == previous) {
      levels.back().threshold = length == 0 ? 0 : levels.back().threshold + length;
      continue;
    }
    first_piece = false;
    previous = active;
    EmitEscalationLevel level;
    if (active.empty()) {
      // A copy, since uncovered stretches can occur twice. One escalation from 2 to 4 gives base
      // for one notice, the escalation for three, then base again without end.
      level = base;
    } else {
      level = EscalationLevel(active, object, policy_period, described);
    }
    // Set for both branches; it replaces the 0 that a copied base level brings along.
    level.threshold = length;
    levels.push_back(std::move(level));
  }
  return levels;
}

// The level of the escalations that cover the same notices: their
// contacts together, the shortest interval, the notice kinds any of them
// takes, and their period when they share one.
EmitEscalationLevel EmitBuilder::EscalationLevel(std::span<const Resolved* const> active,
                                                 std::string_view object,
                                                 std::string_view policy_period,
                                                 absl::flat_hash_set<const Resolved*>& described) {
  // Requires at least one active escalation: the optionals below are filled by the first pass of
  // the loop and dereferenced after it.
  EmitEscalationLevel level;
  std::vector<std::string> contacts;
  // An unset value means that no escalation has been read yet, which must not be confused with an
  // empty list, where nothing is disabled.
  std::optional<std::vector<std::string_view>> disabled;
  std::optional<std::string> period;
  bool periods_differ = false;
  for (const Resolved* esc : active) {
    std::vector<std::string> c = ExpandContacts(*esc, object);
    contacts.insert(contacts.end(), c.begin(), c.end());
    const absl::Duration interval = NotificationInterval(*esc);
    // The first escalation sets the interval unconditionally, so the level's default value never
    // takes part in the comparison.
    if (esc == active.front() || interval < level.renotify_interval) {
      level.renotify_interval = interval;
    }
    Kinds kinds = NotificationKinds(Val(*esc, "escalation_options"), esc->type == "hostescalation");
    const bool first_seen = described.insert(esc).second;
    if (!kinds.detail.empty() && first_seen) {
      Record(object, "escalation_options", Kind::kApproximated,
             SourceOf(*esc, "escalation_options"), std::move(kinds.detail));
    }
    if (!disabled) {
      disabled = std::move(kinds.disabled);
    } else {
      // Keeps only the kinds disabled by every escalation, because a notice goes out if any of
      // them wants it. RECOVERY and FLAPPING_START in one and RECOVERY in the other leave
      // RECOVERY.
      std::erase_if(*disabled, [&](std::string_view k) {
        return std::find(kinds.disabled.begin(), kinds.disabled.end(), k) == kinds.disabled.end();
      });
    }
    std::string p = ResolvePeriod(object, "escalation_period", Val(*esc, "escalation_period"),
                                  SourceOf(*esc, "escalation_period"));
    if (!period) {
      period = std::move(p);
    } else if (*period != p) {
      periods_differ = true;
    }
  }
  level.contacts = DedupSorted(std::move(contacts));
  level.disabled_kinds = std::move(*disabled);
  if (periods_differ) {
    Record(object, "escalation_period", Kind::kApproximated,
           SourceOf(*active.front(), "escalation_period"),
           "escalations covering the same notices have different escalation_period values; the "
           "level they share is written without a period, so it notifies at any time");
  } else {
    level.period = std::move(*period);
  }
  // Within the policy's own period the fallback would not notify either.
  if (!level.period.empty() && level.period != policy_period &&
      escalated_period_recorded_.insert(active.front()).second) {
    Record(object, "escalation_period", Kind::kApproximated,
           SourceOf(*active.front(), "escalation_period"),
           "outside escalation_period Nagios falls back to the contacts it would page without "
           "the escalation; orvel holds the notice until the period opens");
  }
  return level;
}

// An undeclared interval becomes 30 units of interval_length_, which is 30 minutes when the unit
// is one minute. The test is on declared and not on the value, so a value of zero does not by
// itself bring in the default.
absl::Duration EmitBuilder::NotificationInterval(const Resolved& obj) {
  const Scaled s = ScaledDuration(obj, "notification_interval", interval_length_);
  return s.declared ? s.value : interval_length_ * 30;
}

}  // namespace orvel::importer::nagios
