#pragma once
// Internal form of a compiled module and of an instance's state, shared by the
// translator, instantiation and the interpreter. Not part of the public API.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/wasm/ops.h"
#include "platform/wasm/wasm.h"

namespace orvel::wasm::detail {

inline constexpr uint32_t kNullFunc = 0xffffffff;

enum class ExternKind : uint8_t { kFunction = 0, kTable = 1, kMemory = 2, kGlobal = 3 };

struct Limits {
  uint32_t min = 0;
  std::optional<uint32_t> max;
};

// A constant expression as initialisers and segment offsets use them.
struct ConstExpr {
  enum class Kind : uint8_t { kValue, kGlobal, kFuncRef, kNullRef };
  Kind kind = Kind::kValue;
  uint64_t bits = 0;
  uint32_t index = 0;  // global or function
};

struct Func {
  uint32_t type = 0;  // index into ModuleRep::types
  uint32_t sig = 0;   // canonical signature: equal types, equal ids
  uint32_t nparams = 0;
  uint32_t nresults = 0;
  uint32_t nlocals = 0;     // parameters included
  uint32_t frame_size = 0;  // slots: locals plus the deepest operand stack
  uint32_t entry = 0;       // first instruction in ModuleRep::code
  bool host = false;        // an imported function
};

struct Import {
  std::string module;
  std::string name;
  ExternKind kind = ExternKind::kFunction;
  uint32_t type = 0;  // function type index
  ValType global_type = ValType::kI32;
  bool global_mutable = false;
};

struct GlobalDef {
  ValType type = ValType::kI32;
  bool is_mutable = false;
  bool imported = false;
  ConstExpr init;
};

struct Export {
  std::string name;
  ExternKind kind = ExternKind::kFunction;
  uint32_t index = 0;
};

struct ElemSegment {
  enum class Mode : uint8_t { kActive, kPassive, kDeclarative };
  Mode mode = Mode::kActive;
  ConstExpr offset;
  std::vector<uint32_t> funcs;  // kNullFunc for a null reference
};

struct DataSegment {
  bool active = true;
  ConstExpr offset;
  std::string bytes;
};

struct ModuleRep {
  std::vector<FuncType> types;
  std::vector<uint32_t> type_sig;  // canonical signature of each type
  std::vector<Import> imports;
  std::vector<Func> funcs;  // imported functions first
  uint32_t num_func_imports = 0;
  std::optional<Limits> table;
  std::optional<Limits> memory;
  std::vector<GlobalDef> globals;  // imported globals first
  std::vector<Export> exports;
  std::optional<uint32_t> start;
  std::vector<ElemSegment> elems;
  std::vector<DataSegment> datas;
  std::vector<Inst> code;
};

struct Frame {
  const Inst* ret;  // null: return to the host
  uint64_t* fp;
};

struct InstanceState {
  std::shared_ptr<const Module> module;
  const ModuleRep* rep = nullptr;

  uint8_t* mem = nullptr;  // reserved for mem_max_pages, never moves
  uint64_t mem_size = 0;
  uint64_t mem_reserved = 0;
  uint32_t mem_max_pages = 0;

  std::vector<uint32_t> table;
  std::vector<uint64_t> own_globals;
  std::vector<uint64_t*> globals;
  std::vector<std::shared_ptr<HostGlobal>> host_globals;
  std::vector<const HostFunction*> host_funcs;  // per imported function
  std::vector<HostFunction> host_fn_storage;
  std::vector<uint8_t> data_dropped;
  std::vector<uint8_t> elem_dropped;

  // Value stack and frame records share one lazily committed mapping.
  void* stack_map = nullptr;
  size_t stack_map_size = 0;
  uint64_t* stack = nullptr;
  uint64_t* stack_end = nullptr;
  Frame* frames = nullptr;
  Frame* frames_end = nullptr;
  // Calls stay below these marks until the first one that goes past them
  // sets deep_stack: only then does the stack hold pages worth handing back
  // to the system when the instance ends.
  uint64_t* stack_mark = nullptr;
  Frame* frames_mark = nullptr;
  bool deep_stack = false;
  std::vector<Value> host_args;
  std::vector<Value> host_results;

  const std::atomic<bool>* interrupt = nullptr;
  bool running = false;

  ~InstanceState();
};

// Runs function `func` whose arguments are in state.stack[0...]; its results
// are left in state.stack[0...].
base::Status Execute(InstanceState& state, uint32_t func);

// Calls an imported function with arguments and results in slots[0...].
base::Status CallHost(InstanceState& state, uint32_t func, uint64_t* slots);

}  // namespace orvel::wasm::detail
