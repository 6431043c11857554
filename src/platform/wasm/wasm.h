#pragma once
// A WebAssembly engine: compile a module once, then run any number of
// instances of it, each with its own memory, globals and table.
//
//   ORVEL_ASSIGN_OR_RETURN(auto module, wasm::Compile(bytes));
//   wasm::Imports imports;
//   imports.AddFunction("env", "log", {{wasm::ValType::kI32}, {}}, log_fn);
//   ORVEL_ASSIGN_OR_RETURN(auto inst, wasm::Instantiate(module, imports, {.max_pages = 2048}));
//   ORVEL_ASSIGN_OR_RETURN(auto results, inst->Call("run", {wasm::Value::I32(3)}));
//
// A Module is immutable and may be shared by any number of threads. An
// Instance is used by one thread at a time; only the interrupt flag it was
// given may be set from another thread.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace orvel::wasm {

inline constexpr uint32_t kPageSize = 65536;

enum class ValType : uint8_t {
  kI32 = 0x7f,
  kI64 = 0x7e,
  kF32 = 0x7d,
  kF64 = 0x7c,
};

// "i32", "i64", "f32", "f64".
std::string_view ValTypeName(ValType t);

struct FuncType {
  std::vector<ValType> params;
  std::vector<ValType> results;
  friend bool operator==(const FuncType&, const FuncType&) = default;
};

// "(i32, i64) -> (f32)".
std::string FuncTypeText(const FuncType& t);

// A typed value as host functions and callers see it. Floats keep their exact
// bits, NaN payloads included.
class Value {
 public:
  Value() = default;
  static Value I32(int32_t v) { return Value(ValType::kI32, static_cast<uint32_t>(v)); }
  static Value I64(int64_t v) { return Value(ValType::kI64, static_cast<uint64_t>(v)); }
  static Value F32(float v);
  static Value F64(double v);
  static Value FromBits(ValType t, uint64_t bits) { return Value(t, bits); }

  ValType type() const { return type_; }
  // The raw bits: an i32 or f32 in the low 32 bits, the upper ones zero.
  uint64_t bits() const { return bits_; }
  int32_t i32() const { return static_cast<int32_t>(bits_); }
  uint32_t u32() const { return static_cast<uint32_t>(bits_); }
  int64_t i64() const { return static_cast<int64_t>(bits_); }
  uint64_t u64() const { return bits_; }
  float f32() const;
  double f64() const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Value(ValType t, uint64_t bits) : type_(t), bits_(bits) {}
  ValType type_ = ValType::kI32;
  uint64_t bits_ = 0;
};

// Traps end a call with one of these fixed errors (test with base::Is); the
// texts are stable.
inline const base::Error kErrUnreachable("unreachable");
inline const base::Error kErrIntegerDivideByZero("integer divide by zero");
inline const base::Error kErrIntegerOverflow("integer overflow");
inline const base::Error kErrInvalidConversion("invalid conversion to integer");
inline const base::Error kErrMemoryOutOfBounds("out of bounds memory access");
inline const base::Error kErrTableOutOfBounds("out of bounds table access");
inline const base::Error kErrUndefinedElement("undefined element");
inline const base::Error kErrUninitializedElement("uninitialized element");
inline const base::Error kErrIndirectCallTypeMismatch("indirect call type mismatch");
inline const base::Error kErrCallStackExhausted("call stack exhausted");
// The interrupt flag was set while the code ran.
inline const base::Error kErrInterrupted("interrupted");

// A view of an instance's linear memory for host functions. Every access is
// checked against the current size; a failed one gives kErrMemoryOutOfBounds
// and changes nothing. Valid while the instance lives; memory never moves.
class Memory {
 public:
  Memory() = default;
  Memory(uint8_t* base, uint64_t size) : base_(base), size_(size) {}

  uint64_t size() const { return size_; }
  // The bytes [addr, addr+len).
  base::Result<std::span<uint8_t>> Bytes(uint32_t addr, uint32_t len) const;
  // A little-endian scalar (integer or float) at addr.
  template <class T>
  base::Result<T> Load(uint32_t addr) const {
    auto bytes = Bytes(addr, sizeof(T));
    if (!bytes.ok()) return bytes.error();
    T v;
    std::memcpy(&v, bytes->data(), sizeof(T));
    return v;
  }
  template <class T>
  base::Status Store(uint32_t addr, T v) const {
    auto bytes = Bytes(addr, sizeof(T));
    if (!bytes.ok()) return bytes.error();
    std::memcpy(bytes->data(), &v, sizeof(T));
    return base::OkStatus();
  }

 private:
  uint8_t* base_ = nullptr;
  uint64_t size_ = 0;
};

// A host function: reads `args` (already checked against its declared type),
// writes one value per declared result into `results` (pre-filled with zeros
// of the right types) and returns OK, or an error that ends the whole call;
// that error reaches the caller of Instance::Call unchanged, so a typed
// payload (base::WithPayload) survives.
using HostFunction = std::function<base::Status(Memory memory, std::span<const Value> args,
                                                std::span<Value> results)>;

// A global that the host shares with instances that import it. A mutable one
// is one cell: writes by an instance are seen by the host and by other
// instances importing it. Not synchronised: share a mutable global only among
// instances running on one thread.
class HostGlobal {
 public:
  HostGlobal(Value initial, bool is_mutable) : value_(initial), mutable_(is_mutable) {}
  Value value() const { return Value::FromBits(value_.type(), bits_); }
  bool is_mutable() const { return mutable_; }
  ValType type() const { return value_.type(); }
  uint64_t* cell() { return &bits_; }

 private:
  Value value_;
  bool mutable_;
  uint64_t bits_ = value_.bits();
};

// What instances may import, by module and field name.
class Imports {
 public:
  // Defines (or replaces) a function import.
  void AddFunction(std::string module, std::string name, FuncType type, HostFunction fn);
  void AddGlobal(std::string module, std::string name, std::shared_ptr<HostGlobal> global);

  struct Function {
    FuncType type;
    HostFunction fn;
  };
  const Function* FindFunction(std::string_view module, std::string_view name) const;
  std::shared_ptr<HostGlobal> FindGlobal(std::string_view module, std::string_view name) const;

 private:
  // Orders keys by module, then name; lookups by string_view copy nothing.
  struct KeyLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      using Key = std::pair<std::string_view, std::string_view>;
      return Key(a.first, a.second) < Key(b.first, b.second);
    }
  };
  using Key = std::pair<std::string, std::string>;
  std::map<Key, Function, KeyLess> functions_;
  std::map<Key, std::shared_ptr<HostGlobal>, KeyLess> globals_;
};

namespace detail {
struct ModuleRep;
struct InstanceState;
}  // namespace detail

// A validated, translated module. Immutable; share it as
// std::shared_ptr<const Module> between threads and instances.
class Module {
 public:
  explicit Module(std::unique_ptr<detail::ModuleRep> rep);
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // The names of the exported functions, in export order.
  std::vector<std::string> ExportedFunctions() const;
  // The type of an exported function, or null when there is none by that name.
  const FuncType* ExportedFunctionType(std::string_view name) const;

  const detail::ModuleRep& rep() const { return *rep_; }

 private:
  std::unique_ptr<const detail::ModuleRep> rep_;
};

// Decodes and validates a binary module. The error names the section or
// function and the byte offset of the fault.
base::Result<std::shared_ptr<const Module>> Compile(std::span<const uint8_t> bytes);

struct InstanceOptions {
  // Memory limit in 64 KiB pages: a module whose memory minimum exceeds it is
  // refused, and memory.grow past it gives -1.
  uint32_t max_pages = 65536;
  // When set, code stops with kErrInterrupted soon after the flag turns true
  // (checked at every loop back-edge and call). Must outlive the instance.
  const std::atomic<bool>* interrupt = nullptr;
};

// One instance of a module. Freed with its memory when dropped.
class Instance {
 public:
  explicit Instance(std::unique_ptr<detail::InstanceState> state);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Calls the exported function `name` with `args` (checked against its type)
  // and returns its results; a trap gives its fixed error (kErrUnreachable
  // ...), a host function's error is passed through. Must not be called from
  // a host function running in this instance.
  base::Result<std::vector<Value>> Call(std::string_view name, std::span<const Value> args);
  base::Result<std::vector<Value>> Call(std::string_view name, std::initializer_list<Value> args) {
    return Call(name, std::span<const Value>(args.begin(), args.size()));
  }

  // The current value of the exported global `name`.
  base::Result<Value> Global(std::string_view name) const;
  // The linear memory (size 0 when the module has none).
  Memory memory() const;

 private:
  std::unique_ptr<detail::InstanceState> state_;
};

// Makes an instance: resolves every import by module and name in `imports`
// (functions must match the declared type exactly), allocates memory and
// table, applies the active segments and runs the start function if the
// module has one. Fails on an unresolved or mismatched import, a memory
// minimum above options.max_pages, or a trap while initialising.
base::Result<std::unique_ptr<Instance>> Instantiate(std::shared_ptr<const Module> module,
                                                    const Imports& imports,
                                                    const InstanceOptions& options = {});

}  // namespace orvel::wasm
