// The preview 1 host functions and the run of one command.

#include "platform/wasm/wasi.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "platform/wasm/wasi_format.h"

namespace orvel::wasm {
namespace {

using wasi::Errno;

// proc_exit ends the call into the instance with an error carrying this, so
// that the code reaches RunCommand through every frame.
struct ProcExit {
  // The full 32 bits the module passed. RunCommand returns them unreduced, so an exit with 300
  // comes back as 300.
  uint32_t code;
};

// State of one run: a local of RunCommand that the handlers reach through current_run. It holds
// the options by reference, so they must outlive the run. The open flags belong to this run alone,
// so a stream closed by one command is open again for the next.
struct Run {
  const CommandOptions& opts;
  std::array<bool, 3> open = {true, true, true};  // standard input, output, error
};

// Host functions take no context of their own: they find their run through
// the thread. An instance runs on the thread that called into it and a host
// call ends before that call does, so the pointer set by RunCommand for the
// length of the run is the right one.
thread_local Run* current_run = nullptr;

using Args = std::span<const Value>;
using Handler = base::Result<Errno> (*)(Run& run, Memory mem, Args args);

// A guest address plus an offset; false when it leaves the 32-bit space.
bool Offset(uint32_t base, uint64_t off, uint32_t* out) {
  // Adding in 64 bits lets the sum pass the 32-bit limit without wrapping: 0xFFFFFFFC plus 8 gives
  // 0x100000004, which is refused, where a 32-bit sum would have become address 4.
  const uint64_t addr = uint64_t{base} + off;
  if (addr > std::numeric_limits<uint32_t>::max()) return false;
  *out = static_cast<uint32_t>(addr);
  return true;
}

// On a failed load *out keeps its old value, so a caller that drops the result has to give the
// variable a value first.
template <class T>
bool Get(Memory mem, uint32_t addr, T* out) {
  base::Result<T> v = mem.Load<T>(addr);
  if (!v.ok()) return false;
  *out = *v;
  return true;
}

// False means the store failed; handlers answer that with kFault unless they checked the range
// beforehand.
template <class T>
bool Put(Memory mem, uint32_t addr, T v) {
  return mem.Store<T>(addr, v).ok();
}

// The division drops what lies below the resolution and the multiplication restores the unit:
// 1,234,567 ns becomes 1,234,000 ns. The clock thus moves in the steps that ClockResGet reports.
// An injected wall clock is passed on unrounded.
int64_t HostWallClockNs() {
  return absl::GetCurrentTimeNanos() / int64_t{wasi::kRealtimeResolutionNs} *
         int64_t{wasi::kRealtimeResolutionNs};
}

// steady_clock does not follow changes of the system time, so the difference of two readings is
// elapsed time. Its zero is arbitrary: a single reading is no date.
int64_t HostMonotonicClockNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool HostRandom(std::span<uint8_t> out) {
  while (!out.empty()) {
    // RAND_bytes takes its length as an int, which a large guest buffer can exceed, so the buffer
    // is filled in pieces of at most 1 MiB. One of 2.5 MiB takes three calls.
    const size_t n = std::min<size_t>(out.size(), 1 << 20);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) return false;
    out = out.subspan(n);
  }
  return true;
}

// ClockTimeGet and PollOneoff both read the time through this function and MonotonicNs, so a wait
// is measured on the same clock the module reads.
int64_t WallNs(const Run& run) {
  return run.opts.wall_clock_ns != nullptr ? run.opts.wall_clock_ns() : HostWallClockNs();
}
int64_t MonotonicNs(const Run& run) {
  return run.opts.monotonic_clock_ns != nullptr ? run.opts.monotonic_clock_ns()
                                                : HostMonotonicClockNs();
}

// The range test has to come first, as it guards the index into the three flags. A guest's -1
// arrives as 4294967295 and stops there.
bool IsOpenStdio(const Run& run, uint32_t fd) { return fd <= wasi::kStderr && run.open[fd]; }

// --- arguments and environment

base::Result<Errno> ArgsSizesGet(Run& run, Memory mem, Args a) {
  uint64_t size = 0;
  // Each argument counts its bytes and a terminating zero, just as ArgsGet writes them: "plugin",
  // "-w" and "5" need 7 + 3 + 2 = 12 bytes.
  for (const std::string& arg : run.opts.args) size += arg.size() + 1;
  // The sum is kept in 64 bits so that a list too long for the guest's 32-bit size is reported
  // here and not cut short by the cast below.
  if (size > std::numeric_limits<uint32_t>::max()) return wasi::kOverflow;
  if (!Put<uint32_t>(mem, a[0].u32(), static_cast<uint32_t>(run.opts.args.size())) ||
      !Put<uint32_t>(mem, a[1].u32(), static_cast<uint32_t>(size))) {
    return wasi::kFault;
  }
  return wasi::kSuccess;
}

// Fills two areas the module provides: a table of 4-byte pointers at argv and the strings, end to
// end, at buf. The module learns both sizes from ArgsSizesGet, but every write is still checked
// against its memory.
base::Result<Errno> ArgsGet(Run& run, Memory mem, Args a) {
  const uint32_t argv = a[0].u32();
  const uint32_t buf = a[1].u32();
  // Offset of the next string from buf. With "plugin", "-w" and "5" the strings start at buf, buf
  // + 7 and buf + 10.
  uint64_t off = 0;
  for (size_t i = 0; i < run.opts.args.size(); ++i) {
    const std::string& arg = run.opts.args[i];
    uint32_t slot, str;
    if (!Offset(argv, uint64_t{4} * i, &slot) || !Offset(buf, off, &str) ||
        !Put<uint32_t>(mem, slot, str)) {
      return wasi::kFault;
    }
    // The range includes the terminating zero, so neither the copy nor the zero after it needs a
    // check of its own.
    base::Result<std::span<uint8_t>> dst = mem.Bytes(str, static_cast<uint32_t>(arg.size() + 1));
    if (!dst.ok()) return wasi::kFault;
    std::memcpy(dst->data(), arg.data(), arg.size());
    (*dst)[arg.size()] = 0;
    off += arg.size() + 1;
  }
  return wasi::kSuccess;
}

base::Result<Errno> EnvironSizesGet(Run&, Memory mem, Args a) {
  if (!Put<uint32_t>(mem, a[0].u32(), 0) || !Put<uint32_t>(mem, a[1].u32(), 0)) return wasi::kFault;
  return wasi::kSuccess;
}

// With zero variables there is no pointer and no string to store, so the two addresses are not
// looked at.
base::Result<Errno> EnvironGet(Run&, Memory, Args) { return wasi::kSuccess; }

// --- clocks, random, scheduling, exit

base::Result<Errno> ClockResGet(Run&, Memory mem, Args a) {
  uint64_t res;
  switch (a[0].u32()) {
    case wasi::kClockRealtime:
      res = wasi::kRealtimeResolutionNs;
      break;
    case wasi::kClockMonotonic:
      res = wasi::kMonotonicResolutionNs;
      break;
    default:
      return wasi::kInval;
  }
  return Put<uint64_t>(mem, a[1].u32(), res) ? wasi::kSuccess : wasi::kFault;
}

// The second argument, the precision the module asks for, is ignored: the clock is read the same
// way whatever it says.
base::Result<Errno> ClockTimeGet(Run& run, Memory mem, Args a) {
  int64_t now;
  switch (a[0].u32()) {
    case wasi::kClockRealtime:
      now = WallNs(run);
      break;
    case wasi::kClockMonotonic:
      now = MonotonicNs(run);
      break;
    default:
      return wasi::kInval;
  }
  return Put<uint64_t>(mem, a[2].u32(), static_cast<uint64_t>(now)) ? wasi::kSuccess : wasi::kFault;
}

// The random source writes straight into guest memory. The range is checked before the source is
// called, and a source that fails gives kIo, whatever it has already written.
base::Result<Errno> RandomGet(Run& run, Memory mem, Args a) {
  base::Result<std::span<uint8_t>> buf = mem.Bytes(a[0].u32(), a[1].u32());
  if (!buf.ok()) return wasi::kFault;
  const bool ok = run.opts.random != nullptr ? run.opts.random(*buf) : HostRandom(*buf);
  return ok ? wasi::kSuccess : wasi::kIo;
}

base::Result<Errno> SchedYield(Run&, Memory, Args) {
  std::this_thread::yield();
  return wasi::kSuccess;
}

// This error is the normal way out, not a failure: Bind hands it on, which ends the call into the
// instance, and RunCommand finds the ProcExit in it and returns its code.
base::Result<Errno> ProcExitFn(Run&, Memory, Args a) {
  return base::WithPayload("wasm: exit", ProcExit{a[0].u32()});
}

// poll_oneoff: clock subscriptions wait until the run's clock they name has
// reached their deadline (ending early when the run's context ends); standard
// input is always readable (at its end) and standard output and error always
// writable.
base::Result<Errno> PollOneoff(Run& run, Memory mem, Args a) {
  const uint32_t n = a[2].u32();
  if (n == 0) return wasi::kInval;
  // A subscription takes 48 bytes, so from n = 89,478,486 on the size no longer fits 32 bits.
  // Without the test below, the casts would cut such a size down to a small range that could pass
  // the memory check.
  const uint64_t in_size = uint64_t{n} * wasi::kSubscriptionSize;
  const uint64_t out_size = uint64_t{n} * wasi::kEventSize;
  if (in_size > std::numeric_limits<uint32_t>::max() ||
      out_size > std::numeric_limits<uint32_t>::max()) {
    return wasi::kFault;
  }
  // Both arrays are checked as a whole here, which is why the loads and stores inside them can
  // drop their results.
  base::Result<std::span<uint8_t>> in = mem.Bytes(a[0].u32(), static_cast<uint32_t>(in_size));
  base::Result<std::span<uint8_t>> out = mem.Bytes(a[1].u32(), static_cast<uint32_t>(out_size));
  if (!in.ok() || !out.ok()) return wasi::kFault;
  const uint32_t in_addr = a[0].u32();
  const uint32_t out_addr = a[1].u32();

  uint32_t nevents = 0;
  // Appends one event. A subscription yields at most one, so nevents stays within the n slots
  // checked above. Clearing the slot first zeroes the padding and the byte count, which are not
  // set here.
  auto event = [&](uint64_t userdata, Errno err, uint8_t type, uint16_t flags) {
    const uint32_t e = out_addr + nevents * wasi::kEventSize;
    std::memset(out->data() + size_t{nevents} * wasi::kEventSize, 0, wasi::kEventSize);
    (void)Put<uint64_t>(mem, e, userdata);
    (void)Put<uint16_t>(mem, e + wasi::kEventErrorOffset, err);
    (void)Put<uint8_t>(mem, e + wasi::kEventTypeOffset, type);
    (void)Put<uint16_t>(mem, e + wasi::kEventFlagsOffset, flags);
    ++nevents;
  };

  // A relative timeout runs on the monotonic clock whichever clock it names,
  // as elapsed time does; the wall clock may be stepped meanwhile. Deadlines
  // are durations since their clock's zero, so that sums saturate.
  struct Timer {
    uint64_t userdata;
    bool wall;
    absl::Duration deadline;
  };
  // Timers are only collected while the subscriptions are read, because whether to wait at all
  // depends on every one of them.
  std::vector<Timer> timers;
  // Read once, before the loop, so that all relative timeouts of this call count from the same
  // moment.
  const absl::Duration start = absl::Nanoseconds(MonotonicNs(run));
  // Time until a timer is due, zero or negative once it is. The clock is read anew at each call,
  // which is how the wait loop sees time pass.
  auto left = [&run](const Timer& t) {
    return t.deadline - absl::Nanoseconds(t.wall ? WallNs(run) : MonotonicNs(run));
  };
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t s = in_addr + i * wasi::kSubscriptionSize;
    uint64_t userdata = 0;
    uint8_t tag = 0;
    (void)Get(mem, s, &userdata);
    (void)Get(mem, s + wasi::kSubscriptionTagOffset, &tag);
    switch (tag) {
      case wasi::kEventClock: {
        uint32_t id = 0;
        uint64_t timeout = 0;
        uint16_t flags = 0;
        (void)Get(mem, s + wasi::kSubscriptionBodyOffset, &id);
        (void)Get(mem, s + wasi::kClockTimeoutOffset, &timeout);
        (void)Get(mem, s + wasi::kClockFlagsOffset, &flags);
        // A bad clock id fails this one subscription through its event; the others are still
        // handled. An unknown tag, in contrast, fails the whole call.
        if (id != wasi::kClockRealtime && id != wasi::kClockMonotonic) {
          event(userdata, wasi::kInval, tag, 0);
          break;
        }
        // Capped before the cast, since a larger value would turn negative and look due at once.
        // The largest 64-bit timeout becomes 2^63 - 1 ns, about 292 years.
        const absl::Duration t = absl::Nanoseconds(
            static_cast<int64_t>(std::min<uint64_t>(timeout, std::numeric_limits<int64_t>::max())));
        // With the monotonic clock at 5 s, a relative timeout of 2 ms gives a deadline of 5.002 s.
        // An absolute timeout already counts from its clock's zero and is itself the deadline.
        if ((flags & wasi::kSubclockAbstime) == 0) {
          timers.push_back({userdata, false, start + t});
        } else {
          timers.push_back({userdata, id == wasi::kClockRealtime, t});
        }
        break;
      }
      case wasi::kEventFdRead:
      case wasi::kEventFdWrite: {
        uint32_t fd = 0;
        (void)Get(mem, s + wasi::kSubscriptionBodyOffset, &fd);
        const bool readable = tag == wasi::kEventFdRead && fd == wasi::kStdin;
        const bool writable =
            tag == wasi::kEventFdWrite && (fd == wasi::kStdout || fd == wasi::kStderr);
        // A stream the module has closed, or one polled in the wrong direction, gets kBadf.
        // Standard input carries the hangup flag because it is at its end.
        if ((readable || writable) && IsOpenStdio(run, fd)) {
          event(userdata, wasi::kSuccess, tag, readable ? wasi::kEventFdReadwriteHangup : 0);
        } else {
          event(userdata, wasi::kBadf, tag, 0);
        }
        break;
      }
      default:
        // nevents is not stored on this path, so the module gets no count for events already
        // placed in its array.
        return wasi::kInval;
    }
  }

  // A single event, even one reporting an error, is enough to return without waiting. Timers are
  // then only tested for being due.
  if (nevents == 0 && !timers.empty()) {
    // The wait itself is on the host's wall clock, so it can end before the
    // module's clock has moved on by as much; it is then waited again.
    for (;;) {
      absl::Duration soonest = absl::InfiniteDuration();
      for (const Timer& t : timers) soonest = std::min(soonest, left(t));
      if (soonest <= absl::ZeroDuration()) break;
      // WaitFor returning true means the context ended. The error leaves the instance as an
      // interruption, so the module never sees a result of this poll.
      if (run.opts.ctx.WaitFor(soonest)) return kErrInterrupted;
    }
  }
  // The clocks are read again for each timer, so one call can report several that are due
  // together.
  for (const Timer& t : timers) {
    if (left(t) <= absl::ZeroDuration()) event(t.userdata, wasi::kSuccess, wasi::kEventClock, 0);
  }
  return Put<uint32_t>(mem, a[3].u32(), nevents) ? wasi::kSuccess : wasi::kFault;
}

// --- file descriptors: only the three standard streams exist

base::Result<Errno> FdWrite(Run& run, Memory mem, Args a) {
  const uint32_t fd = a[0].u32();
  if (fd == wasi::kStdin || !IsOpenStdio(run, fd)) return wasi::kBadf;
  const uint32_t iovs = a[1].u32();
  const uint32_t count = a[2].u32();
  // Every buffer is checked before any is written, so a fault writes nothing.
  uint64_t total = 0;
  // First pass: every iovec and the buffer it names must lie in memory. Offset keeps the entry's
  // address from wrapping for a large count.
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t at, buf = 0, len = 0;
    if (!Offset(iovs, uint64_t{i} * wasi::kIovecSize, &at) || !Get(mem, at, &buf) ||
        !Get(mem, at + 4, &len) || !mem.Bytes(buf, len).ok()) {
      return wasi::kFault;
    }
    total += len;
  }
  // Several iovecs may name the same buffer, so the total can pass 32 bits although each buffer
  // fits in memory.
  if (total > std::numeric_limits<uint32_t>::max()) return wasi::kInval;
  uint32_t nwritten_at = a[3].u32();
  // The place for the count is checked before the sink runs; otherwise the call could fail after
  // its output had already gone out.
  if (!mem.Bytes(nwritten_at, 4).ok()) return wasi::kFault;
  const OutputSink& sink = fd == wasi::kStdout ? run.opts.stdout_sink : run.opts.stderr_sink;
  // Without a sink the second pass is skipped, but the full total is still stored, so the module
  // does not take it for a short write and try again.
  if (sink) {
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t buf = 0, len = 0;
      (void)Get(mem, iovs + i * wasi::kIovecSize, &buf);
      (void)Get(mem, iovs + i * wasi::kIovecSize + 4, &len);
      if (len == 0) continue;
      // The first pass has found this range valid, so the result is used without a test.
      std::span<uint8_t> bytes = *mem.Bytes(buf, len);
      sink(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
  }
  (void)Put<uint32_t>(mem, nwritten_at, static_cast<uint32_t>(total));
  return wasi::kSuccess;
}

base::Result<Errno> FdRead(Run& run, Memory mem, Args a) {
  // Zero bytes read with success is how end of file looks to the module. The buffers it offers are
  // neither checked nor touched.
  if (a[0].u32() != wasi::kStdin || !IsOpenStdio(run, wasi::kStdin)) return wasi::kBadf;
  return Put<uint32_t>(mem, a[3].u32(), 0) ? wasi::kSuccess : wasi::kFault;
}

base::Result<Errno> FdClose(Run& run, Memory, Args a) {
  const uint32_t fd = a[0].u32();
  if (!IsOpenStdio(run, fd)) return wasi::kBadf;
  // Only the flag of this run changes; no stream of the host is closed. A second close of the same
  // descriptor answers kBadf.
  run.open[fd] = false;
  return wasi::kSuccess;
}

// An open stream answers kSpipe, as a pipe does, which tells a C library that it cannot seek; a
// closed one is no descriptor at all.
base::Result<Errno> FdSeek(Run& run, Memory, Args a) {
  return IsOpenStdio(run, a[0].u32()) ? wasi::kSpipe : wasi::kBadf;
}

base::Result<Errno> FdFdstatGet(Run& run, Memory mem, Args a) {
  const uint32_t fd = a[0].u32();
  if (!IsOpenStdio(run, fd)) return wasi::kBadf;
  base::Result<std::span<uint8_t>> buf = mem.Bytes(a[1].u32(), wasi::kFdstatSize);
  if (!buf.ok()) return wasi::kFault;
  // Zeroing the whole struct also sets the flags and the inheriting rights to none, so only the
  // type and the base rights are filled in below.
  std::memset(buf->data(), 0, buf->size());
  // Not a terminal, so a C library buffers the output fully, as it would
  // into a pipe.
  (*buf)[0] = wasi::kFiletypeUnknown;
  // Standard input gets the read right, the two outputs the write right, and all three may be
  // polled.
  const uint64_t rights =
      (fd == wasi::kStdin ? wasi::kRightFdRead : wasi::kRightFdWrite) | wasi::kRightPollFdReadwrite;
  (void)Put<uint64_t>(mem, a[1].u32() + wasi::kFdstatRightsBaseOffset, rights);
  return wasi::kSuccess;
}

// There are no preopened directories: the scan for them ends at once.
base::Result<Errno> FdPrestat(Run&, Memory, Args) { return wasi::kBadf; }

// Functions answered this way still need their entry in the table: a module importing a name that
// is not there fails to instantiate, even if it never calls it.
base::Result<Errno> NotSupported(Run&, Memory, Args) { return wasi::kNosys; }

// --- the import table

struct Definition {
  const char* name;
  std::vector<ValType> params;
  // False for proc_exit alone, whose function type has no result.
  bool returns_errno;
  Handler handler;
};

// Wraps a handler in the form the import table takes. Only the handler is captured; the run is
// looked up at each call, so one table serves every run on every thread.
HostFunction Bind(Handler handler) {
  return
      [handler](Memory mem, std::span<const Value> args, std::span<Value> results) -> base::Status {
        Run* run = current_run;
        if (run == nullptr)
          return base::Error("wasm: a preview 1 function was called outside a command run");
        base::Result<Errno> err = handler(*run, mem, args);
        // Two kinds of outcome part here: an Errno is a result the module sees, while an error
        // ends the call into the instance and surfaces in RunCommand.
        if (!err.ok()) return err.error();
        // results is empty for proc_exit, so the slot must not be written unconditionally.
        if (!results.empty()) results[0] = Value::I32(*err);
        return base::OkStatus();
      };
}

// The table is built once, on first use, and the language makes that initialization safe across
// threads. It is never freed, so no destructor can run at exit while a thread still uses it.
const Imports& WasiImports() {
  static const Imports* const imports = [] {
    constexpr ValType I = ValType::kI32;
    constexpr ValType L = ValType::kI64;
    const Definition defs[] = {
        {"args_get", {I, I}, true, ArgsGet},
        {"args_sizes_get", {I, I}, true, ArgsSizesGet},
        {"environ_get", {I, I}, true, EnvironGet},
        {"environ_sizes_get", {I, I}, true, EnvironSizesGet},
        {"clock_res_get", {I, I}, true, ClockResGet},
        {"clock_time_get", {I, L, I}, true, ClockTimeGet},
        {"fd_advise", {I, L, L, I}, true, NotSupported},
        {"fd_allocate", {I, L, L}, true, NotSupported},
        {"fd_close", {I}, true, FdClose},
        {"fd_datasync", {I}, true, NotSupported},
        {"fd_fdstat_get", {I, I}, true, FdFdstatGet},
        {"fd_fdstat_set_flags", {I, I}, true, NotSupported},
        {"fd_fdstat_set_rights", {I, L, L}, true, NotSupported},
        {"fd_filestat_get", {I, I}, true, NotSupported},
        {"fd_filestat_set_size", {I, L}, true, NotSupported},
        {"fd_filestat_set_times", {I, L, L, I}, true, NotSupported},
        {"fd_pread", {I, I, I, L, I}, true, NotSupported},
        {"fd_prestat_get", {I, I}, true, FdPrestat},
        {"fd_prestat_dir_name", {I, I, I}, true, FdPrestat},
        {"fd_pwrite", {I, I, I, L, I}, true, NotSupported},
        {"fd_read", {I, I, I, I}, true, FdRead},
        {"fd_readdir", {I, I, I, L, I}, true, NotSupported},
        {"fd_renumber", {I, I}, true, NotSupported},
        {"fd_seek", {I, L, I, I}, true, FdSeek},
        {"fd_sync", {I}, true, NotSupported},
        {"fd_tell", {I, I}, true, NotSupported},
        {"fd_write", {I, I, I, I}, true, FdWrite},
        {"path_create_directory", {I, I, I}, true, NotSupported},
        {"path_filestat_get", {I, I, I, I, I}, true, NotSupported},
        {"path_filestat_set_times", {I, I, I, I, L, L, I}, true, NotSupported},
        {"path_link", {I, I, I, I, I, I, I}, true, NotSupported},
        {"path_open", {I, I, I, I, I, L, L, I, I}, true, NotSupported},
        {"path_readlink", {I, I, I, I, I, I}, true, NotSupported},
        {"path_remove_directory", {I, I, I}, true, NotSupported},
        {"path_rename", {I, I, I, I, I, I}, true, NotSupported},
        {"path_symlink", {I, I, I, I, I}, true, NotSupported},
        {"path_unlink_file", {I, I, I}, true, NotSupported},
        {"poll_oneoff", {I, I, I, I}, true, PollOneoff},
        {"proc_exit", {I}, false, ProcExitFn},
        {"proc_raise", {I}, true, NotSupported},
        {"random_get", {I, I}, true, RandomGet},
        {"sched_yield", {}, true, SchedYield},
        {"sock_accept", {I, I, I}, true, NotSupported},
        {"sock_recv", {I, I, I, I, I, I}, true, NotSupported},
        {"sock_send", {I, I, I, I, I}, true, NotSupported},
        {"sock_shutdown", {I, I}, true, NotSupported},
    };
    auto* table = new Imports;
    for (const Definition& d : defs) {
      // The type must agree with the module's import, or instantiation fails. So a wrong entry
      // above shows up as a mismatched import, not as a bad call.
      FuncType type{d.params, d.returns_errno ? std::vector<ValType>{I} : std::vector<ValType>{}};
      table->AddFunction(std::string(kWasiModuleName), d.name, std::move(type), Bind(d.handler));
    }
    return table;
  }();
  return *imports;
}

// Sets current_run for the length of a run on this thread.
class RunScope {
 public:
  // The previous pointer is kept and put back, so that a run started on the same thread from
  // inside another, say from an output sink, leaves the outer run's state in place.
  explicit RunScope(Run* run) : prev_(current_run) { current_run = run; }
  ~RunScope() { current_run = prev_; }
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;

 private:
  Run* prev_;
};

}  // namespace

bool IsCommand(const Module& module) {
  const FuncType* start = module.ExportedFunctionType("_start");
  return start != nullptr && start->params.empty() && start->results.empty();
}

base::Result<uint32_t> RunCommand(std::shared_ptr<const Module> module,
                                  const CommandOptions& options) {
  if (!IsCommand(*module)) return base::Error("wasm: module does not export _start");
  // run and scope are declared before the instance and so outlive it: host calls made during
  // Instantiate and Call both find their run.
  Run run{options};
  RunScope scope(&run);
  // The instance gets the address of the context's flag, so options must stay alive as long as the
  // instance does. This is how a loop without host calls is stopped.
  const InstanceOptions instance_options{.max_pages = options.max_pages,
                                         .interrupt = &options.ctx.DoneFlag()};

  // A module's start function runs inside Instantiate and may exit too.
  base::Result<std::unique_ptr<Instance>> inst =
      Instantiate(std::move(module), WasiImports(), instance_options);
  if (!inst.ok()) {
    // An exit has to be looked for first, since it too arrives as an error and would otherwise be
    // reported as a failed instantiation.
    if (const ProcExit* exit = base::As<ProcExit>(inst.error())) return exit->code;
    // An interruption is kept apart from the other errors, so that it reads "wasm: interrupted"
    // whether it came during instantiation or in "_start".
    if (base::Is(inst.error(), kErrInterrupted)) return base::Wrap(inst.error(), "wasm");
    return base::Wrap(inst.error(), "wasm: instantiate");
  }
  base::Result<std::vector<Value>> called = (*inst)->Call("_start", {});
  // The instance goes as soon as the call is over; what follows needs only the result.
  inst->reset();
  if (called.ok()) return uint32_t{0};
  if (const ProcExit* exit = base::As<ProcExit>(called.error())) return exit->code;
  if (base::Is(called.error(), kErrInterrupted)) return base::Wrap(called.error(), "wasm");
  return base::Wrap(called.error(), "wasm: trap");
}

}  // namespace orvel::wasm
