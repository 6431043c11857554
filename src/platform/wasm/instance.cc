// Instantiation, calls from the host into an instance, and host calls out of it.

#include <absl/strings/str_format.h>
#include <absl/strings/str_join.h>
#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "platform/wasm/module.h"
#include "platform/wasm/wasm.h"

namespace orvel::wasm {

using detail::ExternKind;
using detail::InstanceState;
using detail::ModuleRep;

namespace {

// Value stack and frame limits per instance. Both are reserved up front and
// touched only as deep as the code goes.
constexpr size_t kStackSlots = size_t{1} << 20;  // 8 MiB
// The frame area of the stack mapping holds this many entries, so a call nested deeper than 100000
// frames ends in the call-stack-exhausted error even when value slots remain.
constexpr size_t kMaxFrames = 100000;
// Stack depth and linear memory size up to which an ended instance's pages
// stay committed for the next instance.
constexpr size_t kKeepResident = size_t{1} << 20;
// Caps the table a module can demand at instantiation. With 4-byte entries, 10000000 elements come
// to about 40 MB.
constexpr uint32_t kMaxTableSize = 10000000;

// Evaluates an initializer or a segment offset to raw slot bits. The kGlobal case reads through
// st.globals, so the referenced global must already have been pushed there. Function references
// are plain function indexes, and kNullFunc marks the null reference.
uint64_t EvalConst(const detail::ConstExpr& e, const InstanceState& st) {
  switch (e.kind) {
    case detail::ConstExpr::Kind::kValue:
      return e.bits;
    case detail::ConstExpr::Kind::kGlobal:
      return *st.globals[e.index];
    case detail::ConstExpr::Kind::kFuncRef:
      return e.index;
    case detail::ConstExpr::Kind::kNullRef:
      return detail::kNullFunc;
  }
  return 0;
}

// Address ranges of ended instances, kept for the next ones. Mapping and
// unmapping them for every instance costs page-table work and, in a
// process with many threads, a TLB shootdown on every processor: far more
// than the run of a small module. A kept range is clean: linear memory is
// zeroed, and a stack's old contents are never read (the interpreter writes
// every slot and frame before it reads it). What stays resident is bounded:
// at most kMaxKept ranges, each with at most kKeepResident bytes of memory
// or of each stack part touched.
class RangePool {
 public:
  // One pool for linear memories and one for stacks, so that a stack's old
  // contents never become a linear memory.
  static RangePool& Memories() {
    // The pool is allocated once and never destroyed, so an instance that ends during static
    // destruction still finds a usable pool to give its ranges back to.
    static RangePool* const pool = new RangePool;
    return *pool;
  }
  static RangePool& Stacks() {
    static RangePool* const pool = new RangePool;
    return *pool;
  }

  // size bytes of zero-filled or (for stacks) unread memory, committed when
  // touched; null when the kernel refuses.
  void* Take(size_t size) {
    {
      base::MutexLock lock(mu_);
      // Searches from the newest range back and accepts an exact size only, so instances share
      // ranges when their limits give the same size. The unsigned index is tested before it is
      // decremented, which ends the loop cleanly at zero and on an empty list.
      for (size_t i = kept_.size(); i-- > 0;) {
        if (kept_[i].size != size) continue;
        void* p = kept_[i].base;
        // Fills the gap with the last range and pops it, which avoids shifting the vector. The
        // order of the list is not significant.
        kept_[i] = kept_.back();
        kept_.pop_back();
        return p;
      }
    }
    // The system call runs after the lock is released, so a slow mmap does not hold up other
    // threads. MAP_NORESERVE keeps the large reservation from being charged for swap space before
    // its pages are touched.
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
  }

  // Gives back a linear memory of which the first `used` bytes may have
  // been written.
  void GiveMemory(void* base, size_t size, size_t used) {
    auto* bytes = static_cast<uint8_t*>(base);
    // The first 1 MiB is cleared by hand and stays resident, while anything above it goes back to
    // the kernel. For 3 MiB used, 1 MiB is cleared with memset and 2 MiB is discarded. Clearing
    // must finish before Give, because another thread can take the range as soon as it is listed.
    std::memset(bytes, 0, std::min(used, kKeepResident));
    if (used > kKeepResident) Discard(bytes + kKeepResident, used - kKeepResident);
    Give(base, size);
  }

  // Gives back a range that is clean.
  void Give(void* base, size_t size) {
    {
      base::MutexLock lock(mu_);
      if (kept_.size() < kMaxKept) {
        kept_.push_back({base, size});
        return;
      }
    }
    // Reached when the list is full. Unmapping happens outside the lock because it is the
    // expensive part.
    munmap(base, size);
  }

  // Zeroes [from, from+length), handing whole pages back to the system.
  static void Discard(uint8_t* from, size_t length) {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounds up to the next page boundary. With 4096-byte pages, an address 5000 bytes into a
    // page-aligned block gives a start at 8192, and the 3192 bytes in between are zeroed by
    // memset.
    const uintptr_t start = (reinterpret_cast<uintptr_t>(from) + page - 1) & ~(page - 1);
    const uintptr_t end = reinterpret_cast<uintptr_t>(from) + length;
    if (end > start) {
      // Zero the bytes before the page boundary; the kernel zero-fills the rest.
      std::memset(from, 0, start - reinterpret_cast<uintptr_t>(from));
      // On private anonymous memory the next read after MADV_DONTNEED sees zeros. The kernel
      // rounds the length up to whole pages, so nothing that must survive may share the last page
      // with the end of the range.
      madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
    } else {
      // No page boundary lies inside the range with bytes after it, so there is no page to hand
      // back and the whole length is cleared in place.
      std::memset(from, 0, length);
    }
  }

 private:
  // Applies to each pool separately. At 1 MiB per memory and 2 MiB per stack mapping, full pools
  // keep roughly 32 MiB and 64 MiB resident.
  static constexpr size_t kMaxKept = 32;
  struct Range {
    void* base;
    size_t size;
  };

  base::Mutex mu_;
  std::vector<Range> kept_ ABSL_GUARDED_BY(mu_);
};

std::string ImportName(const detail::Import& imp) {
  return absl::StrFormat("import %s.%s", base::Quote(imp.module), base::Quote(imp.name));
}

}  // namespace

// Names match the WebAssembly text format and end up in error messages. A value outside the four
// cases gives "unknown".
std::string_view ValTypeName(ValType t) {
  switch (t) {
    case ValType::kI32:
      return "i32";
    case ValType::kI64:
      return "i64";
    case ValType::kF32:
      return "f32";
    case ValType::kF64:
      return "f64";
  }
  return "unknown";
}

// Renders a signature for error messages, for example "(i32, i64) -> (f32)", or "() -> ()" when
// there are no parameters or results.
std::string FuncTypeText(const FuncType& t) {
  auto fmt = [](std::string* out, ValType v) { out->append(ValTypeName(v)); };
  return absl::StrCat("(", absl::StrJoin(t.params, ", ", fmt), ") -> (",
                      absl::StrJoin(t.results, ", ", fmt), ")");
}

// The float's bits are widened from an unsigned 32-bit value, so the high half of the stored 64
// bits is zero. Going through the bits instead of a numeric conversion keeps NaN payloads.
Value Value::F32(float v) { return Value(ValType::kF32, std::bit_cast<uint32_t>(v)); }
Value Value::F64(double v) { return Value(ValType::kF64, std::bit_cast<uint64_t>(v)); }
float Value::f32() const { return std::bit_cast<float>(static_cast<uint32_t>(bits_)); }
double Value::f64() const { return std::bit_cast<double>(bits_); }

base::Result<std::span<uint8_t>> Memory::Bytes(uint32_t addr, uint32_t len) const {
  // The sum is formed in 64 bits. Address 0xffffffff with length 2 gives 0x100000001 and is
  // refused, where a 32-bit sum would wrap to 1 and pass. A zero length at exactly the end of
  // memory is accepted and yields an empty span.
  if (static_cast<uint64_t>(addr) + len > size_) return kErrMemoryOutOfBounds;
  return std::span<uint8_t>(base_ + addr, len);
}

void Imports::AddFunction(std::string module, std::string name, FuncType type, HostFunction fn) {
  // Adding the same module and name again replaces the earlier function.
  functions_[{std::move(module), std::move(name)}] = Function{std::move(type), std::move(fn)};
}

void Imports::AddGlobal(std::string module, std::string name, std::shared_ptr<HostGlobal> global) {
  globals_[{std::move(module), std::move(name)}] = std::move(global);
}

const Imports::Function* Imports::FindFunction(std::string_view module,
                                               std::string_view name) const {
  // The key is a pair of views, so a lookup builds no strings. The returned pointer refers into
  // the map and is good only while that entry exists, which is why Instantiate copies the
  // functions it finds.
  auto it = functions_.find(std::pair<std::string_view, std::string_view>(module, name));
  return it == functions_.end() ? nullptr : &it->second;
}

std::shared_ptr<HostGlobal> Imports::FindGlobal(std::string_view module,
                                                std::string_view name) const {
  auto it = globals_.find(std::pair<std::string_view, std::string_view>(module, name));
  return it == globals_.end() ? nullptr : it->second;
}

Module::Module(std::unique_ptr<detail::ModuleRep> rep) : rep_(std::move(rep)) {}
Module::~Module() = default;

// Copies the names in the order of the module's export list. Exports of other kinds are skipped.
std::vector<std::string> Module::ExportedFunctions() const {
  std::vector<std::string> names;
  for (const detail::Export& e : rep_->exports) {
    if (e.kind == ExternKind::kFunction) names.push_back(e.name);
  }
  return names;
}

// Scans the exports linearly and returns a pointer into the module's own type list, valid as long
// as the module lives. An export of another kind under this name also gives null.
const FuncType* Module::ExportedFunctionType(std::string_view name) const {
  for (const detail::Export& e : rep_->exports) {
    if (e.kind == ExternKind::kFunction && e.name == name)
      return &rep_->types[rep_->funcs[e.index].type];
  }
  return nullptr;
}

detail::InstanceState::~InstanceState() {
  // mem_size bounds what can have been written, since the interpreter and Memory::Bytes both
  // refuse accesses beyond it and memory only grows. The rest of the reservation is therefore
  // still zero and needs no clearing.
  if (mem != nullptr) RangePool::Memories().GiveMemory(mem, mem_reserved, mem_size);
  if (stack_map != nullptr) {
    // The flag is set once a call passes one of the marks. Without it, nothing above the marks was
    // touched and the mapping can be given back as it is. With it, the parts above both marks are
    // discarded, so a kept stack holds a bounded number of resident pages.
    if (deep_stack) {
      auto* slots_end = reinterpret_cast<uint8_t*>(stack_end);
      RangePool::Discard(reinterpret_cast<uint8_t*>(stack_mark),
                         slots_end - reinterpret_cast<uint8_t*>(stack_mark));
      RangePool::Discard(
          reinterpret_cast<uint8_t*>(frames_mark),
          reinterpret_cast<uint8_t*>(frames_end) - reinterpret_cast<uint8_t*>(frames_mark));
    }
    RangePool::Stacks().Give(stack_map, stack_map_size);
  }
}

// Bridges raw slots and typed values for one host call. The slots are used in both directions:
// parameters are read from slots[0] upward, and on success the results overwrite them from
// slots[0]. On failure the slots stay untouched and the status goes back to the caller.
base::Status detail::CallHost(InstanceState& st, uint32_t func, uint64_t* slots) {
  const FuncType& type = st.rep->types[st.rep->funcs[func].type];
  // Host functions may run while another host call's vectors are in use only
  // if they re-enter, which Call forbids; so the scratch vectors are reused.
  std::vector<Value>& args = st.host_args;
  std::vector<Value>& results = st.host_results;
  // Clearing keeps the vectors' capacity, so repeated host calls need no fresh allocation once the
  // vectors have grown.
  args.clear();
  results.clear();
  for (size_t i = 0; i < type.params.size(); ++i)
    args.push_back(Value::FromBits(type.params[i], slots[i]));
  // Results start as zeros of the declared types, so a host function that leaves one unset returns
  // zero for it.
  for (ValType t : type.results) results.push_back(Value::FromBits(t, 0));
  base::Status status = (*st.host_funcs[func])(Memory(st.mem, st.mem_size), args, results);
  if (!status.ok()) return status;
  for (size_t i = 0; i < type.results.size(); ++i) {
    uint64_t bits = results[i].bits();
    // Restores the rule that a 32-bit value has a zero high half. Bits 0xffffffffffffffff for an
    // i32 become 0x00000000ffffffff. Handlers that copy whole slots or use them as 64-bit values
    // depend on this.
    if (type.results[i] == ValType::kI32 || type.results[i] == ValType::kF32) bits &= 0xffffffffu;
    slots[i] = bits;
  }
  return base::OkStatus();
}

namespace {

// Runs function `index` with `args`, which the caller has type-checked.
base::Result<std::vector<Value>> Invoke(InstanceState& st, uint32_t index,
                                        std::span<const Value> args) {
  const detail::Func& f = st.rep->funcs[index];
  const FuncType& type = st.rep->types[f.type];
  // Arguments go to the bottom of the stack, where they become the first locals of the called
  // function. The results come back in the same place, starting at slot 0.
  uint64_t* slots = st.stack;
  for (size_t i = 0; i < args.size(); ++i) {
    bool narrow = args[i].type() == ValType::kI32 || args[i].type() == ValType::kF32;
    slots[i] = narrow ? args[i].bits() & 0xffffffffu : args[i].bits();
  }
  // While this is set, Instance::Call refuses to start. A nested run would begin at the same stack
  // bottom and overwrite the frames of the outer one.
  st.running = true;
  base::Status status = f.host ? detail::CallHost(st, index, slots) : detail::Execute(st, index);
  st.running = false;
  // The running flag is already cleared here, so the instance can be called again after a trap.
  // Writes to memory, tables and globals made before the trap remain.
  if (!status.ok()) return status.error();
  std::vector<Value> results;
  results.reserve(type.results.size());
  for (size_t i = 0; i < type.results.size(); ++i)
    results.push_back(Value::FromBits(type.results[i], slots[i]));
  return results;
}

// Binds each import to what the host offers, in the module's order, and stops at the first one
// that is absent or has the wrong type. It must run before the module's own globals are added,
// because imported globals take the lowest indexes.
base::Status ResolveImports(InstanceState& st, const Imports& imports) {
  const ModuleRep& m = *st.rep;
  st.host_funcs.resize(m.num_func_imports);
  uint32_t func = 0;
  for (const detail::Import& imp : m.imports) {
    switch (imp.kind) {
      case ExternKind::kFunction: {
        const Imports::Function* fn = imports.FindFunction(imp.module, imp.name);
        if (fn == nullptr) return base::Error(ImportName(imp) + ": not defined");
        const FuncType& want = m.types[imp.type];
        // Parameter and result types must match exactly, because CallHost builds the values from
        // the module's view of the type.
        if (!(fn->type == want)) {
          return base::Error(absl::StrFormat("%s: the module expects %s, the host defines %s",
                                             ImportName(imp), FuncTypeText(want),
                                             FuncTypeText(fn->type)));
        }
        // Counts function imports alone, so the position in host_funcs equals the function index
        // that CallHost looks up. The pointer still refers into the caller's imports until
        // Instantiate redirects it.
        st.host_funcs[func++] = &fn->fn;
        break;
      }
      case ExternKind::kGlobal: {
        std::shared_ptr<HostGlobal> g = imports.FindGlobal(imp.module, imp.name);
        if (g == nullptr) return base::Error(ImportName(imp) + ": not defined");
        // Mutability has to match as well as type, because module and host share a single cell
        // rather than holding copies.
        if (g->type() != imp.global_type || g->is_mutable() != imp.global_mutable) {
          return base::Error(absl::StrFormat(
              "%s: the module expects a%s %s global", ImportName(imp),
              imp.global_mutable ? " mutable" : "n immutable", ValTypeName(imp.global_type)));
        }
        // The cell's address is taken before g is moved away. Storing the shared pointer in
        // host_globals then keeps that cell alive for as long as the instance.
        st.globals.push_back(g->cell());
        st.host_globals.push_back(std::move(g));
        break;
      }
      case ExternKind::kTable:
        return base::Error(ImportName(imp) + ": table imports are not supported");
      case ExternKind::kMemory:
        return base::Error(ImportName(imp) + ": memory imports are not supported");
    }
  }
  return base::OkStatus();
}

}  // namespace

Instance::Instance(std::unique_ptr<detail::InstanceState> state) : state_(std::move(state)) {}
Instance::~Instance() = default;

// Builds the state in dependency order: imports, memory, table, globals, stack, segments and
// finally the start function. On any error the partly built state is destroyed, and its destructor
// returns whatever ranges were already taken.
base::Result<std::unique_ptr<Instance>> Instantiate(std::shared_ptr<const Module> module,
                                                    const Imports& imports,
                                                    const InstanceOptions& options) {
  auto st = std::make_unique<InstanceState>();
  // Must come before the move on the next line, which empties module. The stored shared pointer
  // then keeps the representation alive.
  st->rep = &module->rep();
  st->module = std::move(module);
  st->interrupt = options.interrupt;
  const ModuleRep& m = *st->rep;

  // Host functions are copied so the instance does not depend on `imports`.
  ORVEL_RETURN_IF_ERROR(ResolveImports(*st, imports));
  // Reserving up front keeps the vector from reallocating, so the addresses put into host_funcs
  // stay valid as more functions are copied in.
  st->host_fn_storage.reserve(st->host_funcs.size());
  for (const HostFunction*& fn : st->host_funcs) {
    st->host_fn_storage.push_back(*fn);
    fn = &st->host_fn_storage.back();
  }

  if (m.memory) {
    // A memory without a maximum counts as 65536 pages, the whole 32-bit space, and the host's
    // limit is applied on top. With no maximum and a limit of 256 pages, 256 pages are reserved.
    uint32_t max_pages = std::min<uint32_t>(m.memory->max.value_or(65536), options.max_pages);
    if (m.memory->min > options.max_pages) {
      return base::Error(absl::StrFormat("memory minimum of %d pages exceeds the limit of %d pages",
                                         m.memory->min, options.max_pages));
    }
    st->mem_max_pages = max_pages;
    // The whole allowed size is reserved at once, so memory never moves;
    // pages are committed by the kernel when first touched.
    st->mem_reserved = std::max<uint64_t>(uint64_t{max_pages} * kPageSize, kPageSize);
    void* p = RangePool::Memories().Take(st->mem_reserved);
    if (p == nullptr) return base::Error("cannot reserve memory for the instance");
    st->mem = static_cast<uint8_t*>(p);
    // Only the minimum is accessible at first. The rest of the reservation becomes usable when
    // L_MemoryGrow raises this size.
    st->mem_size = uint64_t{m.memory->min} * kPageSize;
  }

  if (m.table) {
    if (m.table->min > kMaxTableSize) {
      return base::Error(absl::StrFormat("table minimum of %d elements exceeds the limit of %d",
                                         m.table->min, kMaxTableSize));
    }
    st->table.assign(m.table->min, detail::kNullFunc);
  }

  for (const detail::GlobalDef& g : m.globals) {
    if (g.imported) continue;
    // All cells are created before any address is taken, because growing the container in the next
    // loop could invalidate pointers already stored in globals.
    st->own_globals.push_back(0);
  }
  size_t own = 0;
  for (const detail::GlobalDef& g : m.globals) {
    if (g.imported) continue;
    // Globals are evaluated in index order, so an initializer can read imported globals and own
    // globals that come before it.
    st->own_globals[own] = EvalConst(g.init, *st);
    st->globals.push_back(&st->own_globals[own]);
    ++own;
  }

  // One mapping holds both parts, value slots first and call frames directly after them. Its size
  // is the same for every instance, so a kept stack fits the next one.
  st->stack_map_size = kStackSlots * sizeof(uint64_t) + kMaxFrames * sizeof(detail::Frame);
  void* stack = RangePool::Stacks().Take(st->stack_map_size);
  if (stack == nullptr) return base::Error("cannot reserve a stack for the instance");
  st->stack_map = stack;
  st->stack = static_cast<uint64_t*>(stack);
  st->stack_end = st->stack + kStackSlots;
  st->frames = reinterpret_cast<detail::Frame*>(st->stack_end);
  st->frames_end = st->frames + kMaxFrames;
  // The marks sit 1 MiB into each part, which is 131072 slots for the value stack. Execute uses
  // them as its first limits so that it notices when a run goes deeper.
  st->stack_mark = st->stack + kKeepResident / sizeof(uint64_t);
  st->frames_mark = st->frames + kKeepResident / sizeof(detail::Frame);
  st->data_dropped.assign(m.datas.size(), 0);
  st->elem_dropped.assign(m.elems.size(), 0);

  for (size_t i = 0; i < m.elems.size(); ++i) {
    const detail::ElemSegment& seg = m.elems[i];
    if (seg.mode == detail::ElemSegment::Mode::kActive) {
      // The offset is read as unsigned and added in 64 bits. Offset 0xffffffff with two functions
      // gives 0x100000001, which fails the check instead of wrapping to 1.
      uint64_t offset = static_cast<uint32_t>(EvalConst(seg.offset, *st));
      if (offset + seg.funcs.size() > st->table.size()) return kErrTableOutOfBounds;
      std::copy(seg.funcs.begin(), seg.funcs.end(),
                st->table.begin() + static_cast<ptrdiff_t>(offset));
    }
    // Segments that are not passive count as dropped once instantiation has handled them, so a
    // later L_TableInit sees them as empty.
    if (seg.mode != detail::ElemSegment::Mode::kPassive) st->elem_dropped[i] = 1;
  }
  for (size_t i = 0; i < m.datas.size(); ++i) {
    const detail::DataSegment& seg = m.datas[i];
    // Passive data stays available for L_MemoryInit. Active segments are copied in order, so a
    // later one overwrites an earlier one where they overlap.
    if (!seg.active) continue;
    uint64_t offset = static_cast<uint32_t>(EvalConst(seg.offset, *st));
    if (offset + seg.bytes.size() > st->mem_size) return kErrMemoryOutOfBounds;
    if (!seg.bytes.empty()) std::memcpy(st->mem + offset, seg.bytes.data(), seg.bytes.size());
    st->data_dropped[i] = 1;
  }

  // Runs last because the start function may use memory, table and globals. A trap in it fails the
  // whole instantiation.
  if (m.start) {
    ORVEL_ASSIGN_OR_RETURN(auto results, Invoke(*st, *m.start, {}));
    (void)results;
  }
  return std::make_unique<Instance>(std::move(st));
}

// Finds the export by name, checks the arguments against its signature and hands over to Invoke,
// which relies on those checks. Nothing is converted: an i32 passed for an i64 parameter is an
// error.
base::Result<std::vector<Value>> Instance::Call(std::string_view name,
                                                std::span<const Value> args) {
  const ModuleRep& m = *state_->rep;
  // Catches a host function that calls back into the instance which is calling it. Going on would
  // overwrite the live stack and the argument vectors CallHost reuses.
  if (state_->running) return base::Error("wasm: call while the instance is running");
  for (const detail::Export& e : m.exports) {
    if (e.kind != ExternKind::kFunction || e.name != name) continue;
    const FuncType& type = m.types[m.funcs[e.index].type];
    if (args.size() != type.params.size()) {
      return base::Error(absl::StrFormat("function %s: expected %d arguments, got %d",
                                         base::Quote(name), type.params.size(), args.size()));
    }
    for (size_t i = 0; i < args.size(); ++i) {
      if (args[i].type() != type.params[i]) {
        return base::Error(absl::StrFormat("function %s: argument %d: expected %s, got %s",
                                           base::Quote(name), i, ValTypeName(type.params[i]),
                                           ValTypeName(args[i].type())));
      }
    }
    return Invoke(*state_, e.index, args);
  }
  return base::Error(absl::StrFormat("no exported function %s", base::Quote(name)));
}

base::Result<Value> Instance::Global(std::string_view name) const {
  const ModuleRep& m = *state_->rep;
  for (const detail::Export& e : m.exports) {
    if (e.kind == ExternKind::kGlobal && e.name == name) {
      // Reads the cell at the time of the call, so the value is a copy and does not follow later
      // changes.
      return Value::FromBits(m.globals[e.index].type, *state_->globals[e.index]);
    }
  }
  return base::Error(absl::StrFormat("no exported global %s", base::Quote(name)));
}

// The view carries the size as it is now. After the memory grows, an older view still points at
// the right base but does not reach the new pages.
Memory Instance::memory() const { return Memory(state_->mem, state_->mem_size); }

}  // namespace orvel::wasm
