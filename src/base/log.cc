/*
 * Turns log calls into one-line records, as JSON or as key=value text, and hands each to a sink in
 * a single Write. A Logger shares a State that points to a Handler built in NewLogger; With copies
 * the State and extends its prefix, so derived loggers share sink and options but not fields. Log
 * checks the level, then puts time, level, message, stored prefix and call fields into a local
 * string, in that order. Loggers take no lock, so the sinks here guard themselves with a mutex.
 */
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/time.h"

namespace orvel::base::log {

// Filled in by NewLogger and then held as a pointer to const, so all loggers derived from one
// another read it without a lock.
struct Logger::Handler {
  std::shared_ptr<Sink> sink;
  Options options;
};

struct Logger::State {
  std::shared_ptr<const Handler> handler;
  // The With fields, already encoded in the handler's format.
  std::string prefix;
};

namespace {

// Text lines show the time to the millisecond, always three digits.
constexpr std::string_view kTextTimeLayout = "2006-01-02T15:04:05.000Z07:00";

// The text handler quotes what would not read back as one bare token: the
// empty text, blanks, '"', '=', controls, invalid UTF-8 and any character
// that does not print. A lone backslash is left bare.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F) return true;
      s.remove_prefix(1);
      continue;
    }
    const DecodedRune r = DecodeRune(s);
    // A size of 1 marks a failed decode. A real U+FFFD in the text takes three bytes, so it is
    // judged by IsPrint alone.
    if ((r.rune == kRuneError && r.size == 1) || !IsPrint(r.rune)) return true;
    s.remove_prefix(r.size);
  }
  return false;
}

void AppendTextString(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out.append(Quote(s));
  } else {
    out.append(s);
  }
}

// Expects a value that is not finite; any finite one would come out as an infinity. NaN is tested
// first because it compares false with 0 and would otherwise become "-Inf".
std::string NonFiniteText(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

// The chain has no final else, so a new alternative in Value needs a branch here and in
// AppendTextValue; without one the code compiles and writes nothing for the value.
void AppendJSONValue(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Value::Null>) {
          out.append("null");
        } else if constexpr (std::is_same_v<T, std::string_view>) {
          AppendJSONString(out, x);
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          absl::StrAppend(&out, x);
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no NaN or infinity; a string keeps the line valid.
          if (std::isfinite(x)) {
            out.append(FormatFloatJSON(x));
          } else {
            AppendJSONString(out, NonFiniteText(x));
          }
        } else if constexpr (std::is_same_v<T, bool>) {
          out.append(x ? "true" : "false");
        } else if constexpr (std::is_same_v<T, absl::Duration>) {
          // Durations are plain integers of nanoseconds, so 1.5 ms becomes 1500000.
          absl::StrAppend(&out, absl::ToInt64Nanoseconds(x));
        } else if constexpr (std::is_same_v<T, Time>) {
          out.push_back('"');
          AppendRFC3339Nano(out, x);
          out.push_back('"');
        } else if constexpr (std::is_same_v<T, base::Error>) {
          AppendJSONString(out, x.Text());
        }
      },
      v.rep());
}

// Only strings and error texts go through the quoting check; the other kinds are written as their
// formatters give them. Times are cut to milliseconds here, while JSON uses the nanosecond form.
void AppendTextValue(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Value::Null>) {
          out.append("<nil>");
        } else if constexpr (std::is_same_v<T, std::string_view>) {
          AppendTextString(out, x);
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          absl::StrAppend(&out, x);
        } else if constexpr (std::is_same_v<T, double>) {
          out.append(FormatFloatG(x));
        } else if constexpr (std::is_same_v<T, bool>) {
          out.append(x ? "true" : "false");
        } else if constexpr (std::is_same_v<T, absl::Duration>) {
          out.append(base::FormatDuration(x));
        } else if constexpr (std::is_same_v<T, Time>) {
          out.append(FormatLayout(x, kTextTimeLayout));
        } else if constexpr (std::is_same_v<T, base::Error>) {
          AppendTextString(out, x.Text());
        }
      },
      v.rep());
}

// The separator goes before each field, as in ,"a":1 or a space and a=1, so the result can follow
// the message, a stored prefix or other fields directly. No fields means nothing is added.
void AppendFields(std::string& out, std::span<const Field> fields, const Options& opts) {
  for (const Field& f : fields) {
    if (opts.format == Format::kJSON) {
      out.push_back(',');
      AppendJSONString(out, f.key);
      out.push_back(':');
      AppendJSONValue(out, f.value);
    } else {
      out.push_back(' ');
      AppendTextString(out, f.key);
      out.push_back('=');
      AppendTextValue(out, f.value);
    }
  }
}

// The caller must append the reset sequence after the level name, or the colour runs on.
std::string_view LevelColor(Level level) {
  switch (level) {
    case Level::kDebug:
      return "\x1b[90m";
    case Level::kInfo:
      return "\x1b[32m";
    case Level::kWarn:
      return "\x1b[33m";
    case Level::kError:
      return "\x1b[31m";
  }
  return "";
}

class FdSinkImpl final : public Sink {
 public:
  explicit FdSinkImpl(int fd) : fd_(fd) {}
  void Write(std::string_view record) override {
    // Held over the whole loop so that a record written in several parts is not mixed with another
    // one from this sink.
    base::MutexLock lock(mu_);
    while (!record.empty()) {
      const ssize_t n = ::write(fd_, record.data(), record.size());
      if (n < 0) {
        // The call was interrupted before it wrote anything, so the same bytes are tried again.
        // Any other error drops the rest of the record, and the caller is not told.
        if (errno == EINTR) continue;
        return;
      }
      // A write may take only part: if 60 of 100 bytes go out, the next round starts at byte 60
      // with 40 left.
      record.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  const int fd_;
  base::Mutex mu_;
};

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

// Matches lower-case names exactly, so the upper-case forms that LevelName returns are not
// accepted.
Result<Level> ParseLevel(std::string_view text) {
  if (text == "debug") return Level::kDebug;
  if (text == "info") return Level::kInfo;
  if (text == "warn") return Level::kWarn;
  if (text == "error") return Level::kError;
  return base::Error(absl::StrCat("log: unknown level ", Quote(text)));
}

// The sink does not close fd, so the descriptor must stay open for as long as a logger uses the
// sink.
std::shared_ptr<Sink> FdSink(int fd) { return std::make_shared<FdSinkImpl>(fd); }

void MemorySink::Write(std::string_view record) {
  base::MutexLock lock(mu_);
  text_.append(record);
}

std::string MemorySink::Text() const {
  base::MutexLock lock(mu_);
  return text_;
}

std::vector<std::string> MemorySink::Lines() const {
  std::vector<std::string> lines = absl::StrSplit(Text(), '\n');
  // Records end in a newline, so "a\nb\n" splits into "a", "b" and an empty piece, which is
  // dropped. Empty text gives no lines.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

Logger NewLogger(std::shared_ptr<Sink> sink, Options options) {
  auto handler = std::make_shared<Logger::Handler>();
  handler->sink = std::move(sink);
  handler->options = std::move(options);
  // Log calls the clock without checking it, so it must be set here.
  if (!handler->options.now) handler->options.now = [] { return absl::Now(); };
  auto state = std::make_shared<Logger::State>();
  state->handler = std::move(handler);
  return Logger(std::move(state));
}

// False for a logger without state or sink, which is why Log may use both unchecked after this.
// The comparison relies on the levels' numeric order.
bool Logger::Enabled(Level level) const {
  return state_ && state_->handler->sink &&
         static_cast<int>(level) >= static_cast<int>(state_->handler->options.level);
}

void Logger::Log(Level level, std::string_view msg, std::span<const Field> fields) const {
  if (!Enabled(level)) return;
  const Handler& h = *state_->handler;
  const Options& opts = h.options;
  const absl::Time now = opts.now();
  std::string line;
  // An estimate to save reallocations, not a limit.
  line.reserve(128 + msg.size() + state_->prefix.size() + 32 * fields.size());
  if (opts.format == Format::kJSON) {
    line.append("{\"time\":\"");
    AppendRFC3339Nano(line, Time(now, opts.zone));
    line.push_back('"');
    line.append(",\"level\":\"").append(LevelName(level)).append("\",\"msg\":");
    AppendJSONString(line, msg);
    // Fields from With come before those of the call. A key given in both places is written twice.
    line.append(state_->prefix);
    AppendFields(line, fields, opts);
    line.append("}\n");
  } else {
    absl::StrAppend(&line, "time=", FormatLayout(Time(now, opts.zone), kTextTimeLayout), " level=");
    if (opts.color) {
      line.append(LevelColor(level)).append(LevelName(level)).append("\x1b[0m");
    } else {
      line.append(LevelName(level));
    }
    line.append(" msg=");
    AppendTextString(line, msg);
    line.append(state_->prefix);
    AppendFields(line, fields, opts);
    line.push_back('\n');
  }
  // The newline is already part of the line, so one Write carries the complete record.
  h.sink->Write(line);
}

Logger Logger::With(std::initializer_list<Field> fields) const {
  if (!state_) return *this;
  // Copies the prefix but shares the handler, so the original logger is unchanged. The fields are
  // encoded now, once, and need not outlive this call.
  auto state = std::make_shared<State>(*state_);
  AppendFields(state->prefix, std::span<const Field>(fields.begin(), fields.size()),
               state_->handler->options);
  return Logger(std::move(state));
}

}  // namespace orvel::base::log
