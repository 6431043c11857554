#pragma once
// Structured, levelled logging: a short lower-case message and typed fields.
//
//   log::Logger logger = log::NewLogger(log::FdSink(2), {.format = log::Format::kJSON});
//   logger.Info("service died", {{"service", name}, {"error", err}, {"restarts", 3}});
//   log::Logger checks = logger.With({{"object", id_text}});
//
// A record is one line. JSON lines read
//   {"time":"2026-03-01T12:00:00.123456789Z","level":"INFO","msg":"service died","service":"api"}
// and text lines
//   time=2026-03-01T12:00:00.123Z level=INFO msg="service died" service=api
// (keys "time", "level", "msg", then the fields in the order given; text
// values are quoted Go-style when they hold a space, a quote, '=' or a
// character that does not print). Each record reaches its sink in one Write
// call, so lines of concurrent records never interleave.
//
// A Logger is a cheap, copyable, thread-safe value. The default-constructed
// Logger discards everything.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/strings/string_view.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"

namespace orvel::base::log {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level level);
// One of "debug", "info", "warn", "error", matched exactly.
Result<Level> ParseLevel(std::string_view text);

// The value of a field. It refers to the texts it was made from, which must
// outlive the logging call that takes it (a temporary std::string argument
// does). Integers, floats, bools, errors (an ok Status is a null value),
// spans and instants keep their type.
class Value {
 public:
  struct Null {};
  using Rep = std::variant<Null, std::string_view, int64_t, uint64_t, double, bool, absl::Duration,
                           Time, Error>;

  Value() = default;
  Value(std::string_view s) : rep_(s) {}                      // NOLINT
  Value(const char* s) : rep_(std::string_view(s)) {}         // NOLINT
  Value(const std::string& s) : rep_(std::string_view(s)) {}  // NOLINT
#ifndef ABSL_USES_STD_STRING_VIEW
  Value(absl::string_view s) : rep_(std::string_view(s.data(), s.size())) {}  // NOLINT
#endif
  Value(bool b) : rep_(b) {}  // NOLINT
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Value(T v) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      rep_ = static_cast<int64_t>(v);
    } else {
      rep_ = static_cast<uint64_t>(v);
    }
  }
  template <class T>
  requires std::is_floating_point_v<T> Value(T v) : rep_(static_cast<double>(v)) {}  // NOLINT
  Value(absl::Duration d) : rep_(d) {}                                               // NOLINT
  Value(absl::Time t) : rep_(Time(t)) {}                                             // NOLINT
  Value(const Time& t) : rep_(t) {}                                                  // NOLINT
  Value(const Error& e) : rep_(e) {}                                                 // NOLINT
  Value(const Status& s) {                                                           // NOLINT
    if (!s.ok()) rep_ = s.error();
  }
  // Pointers other than C strings would silently become bools.
  template <class T>
  Value(T*) = delete;

  const Rep& rep() const { return rep_; }

 private:
  Rep rep_;
};

struct Field {
  std::string_view key;
  Value value;
};

enum class Format { kText, kJSON };

// Where formatted records go. Write receives one whole record, newline
// included, and is called from any thread.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view record) = 0;
};

// A sink that writes each record to fd with as many write calls as the
// kernel needs, holding a lock so that records of concurrent callers do not
// mix. Write errors are dropped: a log line cannot be reported anywhere else.
// The fd is not closed.
std::shared_ptr<Sink> FdSink(int fd);

// A sink that keeps every record in memory (for tests).
class MemorySink : public Sink {
 public:
  void Write(std::string_view record) override;
  // Everything written so far.
  std::string Text() const;
  // The records written so far, without their newlines.
  std::vector<std::string> Lines() const;

 private:
  mutable base::Mutex mu_;
  std::string text_ ABSL_GUARDED_BY(mu_);
};

struct Options {
  Format format = Format::kText;
  // Records below this level are dropped.
  Level level = Level::kInfo;
  // Text format only: ANSI colours on the level (for a terminal).
  bool color = false;
  // The zone of the "time" key.
  absl::TimeZone zone = absl::LocalTimeZone();
  // The clock of the "time" key.
  std::function<absl::Time()> now = [] { return absl::Now(); };
};

class Logger {
 public:
  // A logger that discards every record.
  Logger() = default;

  void Debug(std::string_view msg, std::initializer_list<Field> fields = {}) const {
    Log(Level::kDebug, msg, std::span<const Field>(fields.begin(), fields.size()));
  }
  void Info(std::string_view msg, std::initializer_list<Field> fields = {}) const {
    Log(Level::kInfo, msg, std::span<const Field>(fields.begin(), fields.size()));
  }
  void Warn(std::string_view msg, std::initializer_list<Field> fields = {}) const {
    Log(Level::kWarn, msg, std::span<const Field>(fields.begin(), fields.size()));
  }
  void Error(std::string_view msg, std::initializer_list<Field> fields = {}) const {
    Log(Level::kError, msg, std::span<const Field>(fields.begin(), fields.size()));
  }
  void Log(Level level, std::string_view msg, std::initializer_list<Field> fields) const {
    Log(level, msg, std::span<const Field>(fields.begin(), fields.size()));
  }
  void Log(Level level, std::string_view msg, std::span<const Field> fields) const;

  // Whether a record at level would be written; lets a caller skip building
  // costly fields.
  bool Enabled(Level level) const;

  // A logger whose records carry fields after the time, level and message
  // and before the record's own fields. The values are copied.
  Logger With(std::initializer_list<Field> fields) const;

 private:
  friend Logger NewLogger(std::shared_ptr<Sink> sink, Options options);
  struct Handler;
  struct State;
  explicit Logger(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

// A logger that writes records of options.level and above to sink.
Logger NewLogger(std::shared_ptr<Sink> sink, Options options = {});

}  // namespace orvel::base::log
