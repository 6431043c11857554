// Binary decoding and validation of a module; each function body goes to
// the translator (translate.h).

#include <absl/strings/str_format.h>

#include <limits>

#include "platform/wasm/module.h"
#include "platform/wasm/translate.h"
#include "platform/wasm/wasm.h"

namespace orvel::wasm {
namespace {

using detail::ConstExpr;
using detail::DataSegment;
using detail::ElemSegment;
using detail::Export;
using detail::ExternKind;
using detail::Func;
using detail::GlobalDef;
using detail::Import;
using detail::IsValType;
using detail::kF32;
using detail::kF64;
using detail::kI32;
using detail::kI64;
using detail::kUnknown;
using detail::Limits;
using detail::ModuleRep;
using detail::Reader;
using detail::VT;

// Inclusive bound for both limits of a memory: 65536 pages of 64 KiB are 4 GiB, all that a 32-bit
// address can reach.
constexpr uint32_t kMaxPages = 65536;
// Applies to the parameters and to the results separately.
constexpr uint32_t kMaxTypeArity = 1000;

// Builds one ModuleRep section by section. Each section checks its indices against what earlier
// ones have put into m_, so the order enforced in Decode is what makes those checks complete. Good
// for a single Decode, which gives m_ away.
class ModuleDecoder {
 public:
  // Only a view is kept, so the bytes must stay alive until Decode returns.
  explicit ModuleDecoder(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  base::Result<std::unique_ptr<ModuleRep>> Decode() {
    Reader r(bytes_.data(), bytes_.data() + bytes_.size(), 0);
    ORVEL_ASSIGN_OR_RETURN(std::string_view magic, r.Bytes(4));
    // The length is given because the literal begins with a NUL; without it the view would be
    // empty.
    if (magic != std::string_view("\0asm", 4)) return r.FailAt(0, "magic header not detected");
    ORVEL_ASSIGN_OR_RETURN(uint32_t version, r.Fixed32());
    if (version != 1) return r.FailAt(4, "unknown binary version");

    // Ranks of non-custom sections start at 1, so whichever comes first passes.
    int last_rank = 0;
    while (!r.eof()) {
      size_t section_off = r.offset();
      ORVEL_ASSIGN_OR_RETURN(uint8_t id, r.U8());
      ORVEL_ASSIGN_OR_RETURN(uint32_t size, r.U32());
      if (size > r.remaining()) return r.Fail("section size out of bounds");
      // The section gets a reader that ends with it, so its contents cannot run on into the next
      // section. It starts from the offset in the whole module, which keeps error positions
      // absolute; r itself then skips ahead.
      Reader s(r.pos(), r.pos() + size, r.offset());
      (void)r.Bytes(size);
      if (id != 0) {
        // Indexed by section id. Data count (12) ranks between elements (9) and code (10), since
        // function bodies are checked against it: ids 9, 12, 10, 11 give the ranks 9, 10, 11, 12.
        static constexpr int kRank[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 10};
        if (id > 12) return s.FailAt(section_off, "malformed section id");
        // Equality is refused too, so a section can occur only once. Custom sections (id 0) skip
        // this test and may stand anywhere, any number of times.
        if (kRank[id] <= last_rank) return s.FailAt(section_off, "unexpected section order");
        last_rank = kRank[id];
      }
      base::Status st = Section(id, s);
      if (!st.ok()) return base::Wrap(st.error(), absl::StrFormat("section %d", id));
      // A section that parses well but leaves bytes over is still malformed.
      if (!s.eof()) return s.Fail(absl::StrFormat("section %d: section size mismatch", id));
    }
    // Code makes the same comparison when its section is present; this one catches functions
    // declared in a module without a code section.
    if (code_seen_ != declared_funcs_) {
      return r.Fail("function and code section have inconsistent lengths");
    }
    // A count of 0 without a data section passes. Without a data count section nothing is
    // compared.
    if (has_data_count_ && data_count_ != m_->datas.size()) {
      return r.Fail("data count and data section have inconsistent lengths");
    }
    return std::move(m_);
  }

 private:
  base::Status Section(uint8_t id, Reader& s) {
    switch (id) {
      case 0: {
        // A custom section must have a readable name; the rest is skipped unread, and consumed so
        // that the size check in Decode holds.
        ORVEL_ASSIGN_OR_RETURN(std::string name, s.Name());
        (void)s.Bytes(static_cast<uint32_t>(s.remaining()));
        return base::OkStatus();
      }
      case 1:
        return Types(s);
      case 2:
        return Imports(s);
      case 3:
        return Functions(s);
      case 4:
        return Tables(s);
      case 5:
        return Memories(s);
      case 6:
        return Globals(s);
      case 7:
        return Exports(s);
      case 8:
        return Start(s);
      case 9:
        return Elements(s);
      case 10:
        return Code(s);
      case 11:
        return Data(s);
      case 12: {
        // The flag is kept apart from the count because 0 is a valid count.
        ORVEL_ASSIGN_OR_RETURN(data_count_, s.U32());
        has_data_count_ = true;
        return base::OkStatus();
      }
      default:
        return s.Fail("malformed section id");
    }
  }

  // The byte is checked before the cast, which relies on ValType's enumerators having the values
  // of the binary encoding.
  base::Result<ValType> ReadValType(Reader& s) {
    ORVEL_ASSIGN_OR_RETURN(uint8_t b, s.U8());
    if (!IsValType(b)) return s.Fail("invalid value type");
    return static_cast<ValType>(b);
  }

  // Fills types and type_sig in step. Equal types keep their own indices but share a signature
  // number, the index of the first of them: (i32)->i32, ()->(), (i32)->i32 get 0, 1, 0. Signatures
  // can thus be compared as integers.
  base::Status Types(Reader& s) {
    ORVEL_ASSIGN_OR_RETURN(uint32_t n, s.Count());
    for (uint32_t i = 0; i < n; ++i) {
      ORVEL_ASSIGN_OR_RETURN(uint8_t form, s.U8());
      if (form != 0x60) return s.Fail("malformed function type");
      FuncType ft;
      // Parameters and results are encoded alike, parameters first; swapping the two would still
      // decode, with the wrong meaning.
      for (auto* list : {&ft.params, &ft.results}) {
        ORVEL_ASSIGN_OR_RETURN(uint32_t k, s.Count());
        if (k > kMaxTypeArity) return s.Fail("too many parameters or results");
        for (uint32_t j = 0; j < k; ++j) {
          ORVEL_ASSIGN_OR_RETURN(ValType t, ReadValType(s));
          list->push_back(t);
        }
      }
      // A type not seen before is its own signature: this is the index that the push_back below
      // gives it.
      uint32_t sig = static_cast<uint32_t>(m_->types.size());
      for (size_t j = 0; j < m_->types.size(); ++j) {
        if (m_->types[j] == ft) {
          sig = m_->type_sig[j];
          break;
        }
      }
      m_->types.push_back(std::move(ft));
      m_->type_sig.push_back(sig);
    }
    return base::OkStatus();
  }

  // Reads a minimum and, if the flag is 1, a maximum. Both may equal `bound`; without a maximum
  // l.max stays empty, which is distinct from a maximum of 0.
  base::Result<Limits> ReadLimits(Reader& s, uint32_t bound, std::string_view what) {
    ORVEL_ASSIGN_OR_RETURN(uint8_t flag, s.U8());
    if (flag > 1) return s.Fail("malformed limits flags");
    Limits l;
    ORVEL_ASSIGN_OR_RETURN(l.min, s.U32());
    if (flag == 1) {
      ORVEL_ASSIGN_OR_RETURN(uint32_t max, s.U32());
      l.max = max;
    }
    if (l.min > bound || (l.max && *l.max > bound)) {
      return s.Fail(absl::StrFormat("%s size must be at most %d", what, bound));
    }
    if (l.max && *l.max < l.min) return s.Fail("size minimum must not be greater than maximum");
    return l;
  }

  // The bound is the largest uint32_t, so for tables only the order of minimum and maximum can
  // fail.
  base::Result<Limits> ReadTableType(Reader& s) {
    ORVEL_ASSIGN_OR_RETURN(uint8_t ref, s.U8());
    if (ref != 0x70) return s.Fail("only funcref tables are supported");
    return ReadLimits(s, std::numeric_limits<uint32_t>::max(), "table");
  }

  // Imported functions and globals are appended to the same lists as the module's own. As this
  // section comes before those that define them, imports take the lowest indices.
  base::Status Imports(Reader& s) {
    ORVEL_ASSIGN_OR_RETURN(uint32_t n, s.Count());
    for (uint32_t i = 0; i < n; ++i) {
      Import imp;
      ORVEL_ASSIGN_OR_RETURN(imp.module, s.Name());
      ORVEL_ASSIGN_OR_RETURN(imp.name, s.Name());
      ORVEL_ASSIGN_OR_RETURN(uint8_t kind, s.U8());
      switch (kind) {
        case 0: {
          ORVEL_ASSIGN_OR_RETURN(imp.type, s.U32());
          if (imp.type >= m_->types.size()) return s.Fail("unknown type");
          Func f;
          f.type = imp.type;
          f.sig = m_->type_sig[imp.type];
          f.nparams = static_cast<uint32_t>(m_->types[imp.type].params.size());
          f.nresults = static_cast<uint32_t>(m_->types[imp.type].results.size());
          // Marks a function that has no body in this module; Functions leaves the flag alone for
          // those that Code will translate.
          f.host = true;
          m_->funcs.push_back(f);
          m_->num_func_imports++;
          imp.kind = ExternKind::kFunction;
          break;
        }
        case 1: {
          // An imported table counts as the module's one table, so a table section with an entry
          // then fails in Tables.
          if (m_->table) return s.Fail("multiple tables");
          ORVEL_ASSIGN_OR_RETURN(Limits l, ReadTableType(s));
          m_->table = l;
          imp.kind = ExternKind::kTable;
          break;
        }
        case 2: {
          if (m_->memory) return s.Fail("multiple memories");
          ORVEL_ASSIGN_OR_RETURN(Limits l, ReadLimits(s, kMaxPages, "memory"));
          m_->memory = l;
          imp.kind = ExternKind::kMemory;
          break;
        }
        case 3: {
          ORVEL_ASSIGN_OR_RETURN(imp.global_type, ReadValType(s));
          ORVEL_ASSIGN_OR_RETURN(uint8_t mut, s.U8());
          if (mut > 1) return s.Fail("malformed mutability");
          imp.global_mutable = mut == 1;
          // The third field marks the global as imported, which ReadConstExpr asks for; the
          // initialiser stays empty.
          m_->globals.push_back(GlobalDef{imp.global_type, imp.global_mutable, true, {}});
          imp.kind = ExternKind::kGlobal;
          break;
        }
        default:
          return s.Fail("malformed import kind");
      }
      m_->imports.push_back(std::move(imp));
    }
    return base::OkStatus();
  }

  // Declares the functions by type only. Their bodies follow in Code in the same order, and
  // exports, elements and bodies can already refer to any of them.
  base::Status Functions(Reader& s) {
    ORVEL_ASSIGN_OR_RETURN(uint32_t n, s.Count());
    for (uint32_t i = 0; i < n; ++i) {
      ORVEL_ASSIGN_OR_RETURN(uint32_t t, s.U32());
      if (t >= m_->types.size()) return s.Fail("unknown type");
      Func f;
      f.type = t;
      f.sig = m_->type_sig[t];
      f.nparams = static_cast<uint32_t>(m_->types[t].params.size());
      f.nresults = static_cast<uint32_t>(m_->types[t].results.size());
      m_->funcs.push_back(f);
    }
    declared_funcs_ = n;
    return base::OkStatus();
  }

  // The loop accepts a count of 0, or of 1 if no table was imported; the next entry finds
  // m_->table set.
  base::Status Tables(Reader& s) {
    ORVEL_ASSIGN_OR_RETURN(uint32_t n, s.Count());
    for (uint32_t i = 0; i < n; ++i) {
      if (m_->table) return s.Fail("multiple tables");
      ORVEL_ASSIGN_OR_RETURN(Limits l, ReadTableType(s));
      m_->table = l;
    }
    return base::OkStatus();
  }

  // Works as Tables does, with the page limit as bound.
  base::Status Memories(Reader& s) {
    ORVEL_ASSIGN_OR_RETURN(uint32_t n, s.Count());
    for (uint32_t i = 0; i < n; ++i) {
      if (m_->memory) return s.Fail("multiple memories");
      ORVEL_ASSIGN_OR_RETURN(Limits l, ReadLimits(s, kMaxPages, "memory"));
      m_->memory = l;
    }
    return base::OkStatus();
  }

  // A constant expression of type `want` (kUnknown: a funcref).
  base::Result<ConstExpr> ReadConstExpr(Reader& s, VT want) {
    // Accepts exactly one instruction followed by the end opcode 0x0b, and stores its value as raw
    // bits or as an index to be resolved later.
    ConstExpr e;
    ORVEL_ASSIGN_OR_RETURN(uint8_t op, s.U8());
    // The reference cases leave this as it is, so they match only a caller that wants kUnknown.
    VT got = kUnknown;
    switch (op) {
      case 0x41: {
        ORVEL_ASSIGN_OR_RETURN(int32_t v, s.S32());
        // The cast to 32 bits comes first to keep the upper half zero: -1 is stored as
        // 0x00000000FFFFFFFF.
        e.bits = static_cast<uint32_t>(v);
        got = kI32;
        break;
      }
      case 0x42: {
        ORVEL_ASSIGN_OR_RETURN(int64_t v, s.S64());
        e.bits = static_cast<uint64_t>(v);
        got = kI64;
        break;
      }
      case 0x43: {
        // Floats are carried as bits and never converted, so NaN payloads survive.
        ORVEL_ASSIGN_OR_RETURN(uint32_t v, s.Fixed32());
        e.bits = v;
        got = kF32;
        break;
      }
      case 0x44: {
        ORVEL_ASSIGN_OR_RETURN(e.bits, s.Fixed64());
        got = kF64;
        break;
      }
      case 0x23: {
        ORVEL_ASSIGN_OR_RETURN(e.index, s.U32());
        // Only imported globals may be read, not even earlier ones of this module, so no
        // initialiser depends on another's result.
        if (e.index >= m_->globals.size() || !m_->globals[e.index].imported) {
          return s.Fail(absl::StrFormat("unknown global %d", e.index));
        }
        if (m_->globals[e.index].is_mutable) return s.Fail("constant expression required");
        e.kind = ConstExpr::Kind::kGlobal;
        got = static_cast<VT>(m_->globals[e.index].type);
        break;
      }
      case 0xd0: {
        ORVEL_ASSIGN_OR_RETURN(uint8_t t, s.U8());
        if (t != 0x70) return s.Fail("only funcref references are supported");
        e.kind = ConstExpr::Kind::kNullRef;
        break;
      }
      case 0xd2: {
        ORVEL_ASSIGN_OR_RETURN(e.index, s.U32());
        // The function list is complete here, since globals, elements and data all come after the
        // function section.
        if (e.index >= m_->funcs.size())
          return s.Fail(absl::StrFormat("unknown function %d", e.index));
        e.kind = ConstExpr::Kind::kFuncRef;
        break;
      }
      default:
        return s.Fail("constant expression required");
    }
    if (got != want) return s.Fail("type mismatch in constant expression");
    ORVEL_ASSIGN_OR_RETURN(uint8_t end, s.U8());
    if (end != 0x0b) return s.Fail("constant expression required");
    return e;
  }

  // Own globals follow the imported ones in the index space. Each is appended only after its
  // initialiser has been read.
  base::Status Globals(Reader& s) {
    ORVEL_ASSIGN_OR_RETURN(uint32_t n, s.Count());
    for (uint32_t i = 0; i < n; ++i) {
      GlobalDef g;
      ORVEL_ASSIGN_OR_RETURN(g.type, ReadValType(s));
      ORVEL_ASSIGN_OR_RETURN(uint8_t mut, s.U8());
      if (mut > 1) return s.Fail("malformed mutability");
      g.is_mutable = mut == 1;
      ORVEL_ASSIGN_OR_RETURN(g.init, ReadConstExpr(s, static_cast<VT>(g.type)));
      m_->globals.push_back(g);
    }
    return base::OkStatus();
  }

  base::Status Exports(Reader& s) {
    ORVEL_ASSIGN_OR_RETURN(uint32_t n, s.Count());
    for (uint32_t i = 0; i < n; ++i) {
      Export e;
      ORVEL_ASSIGN_OR_RETURN(e.name, s.Name());
      ORVEL_ASSIGN_OR_RETURN(uint8_t kind, s.U8());
      ORVEL_ASSIGN_OR_RETURN(e.index, s.U32());
      bool ok = false;
      switch (kind) {
        case 0:
          ok = e.index < m_->funcs.size();
          break;
        case 1:
          // There is at most one table and one memory, so 0 is the only index either can have.
          ok = e.index == 0 && m_->table.has_value();
          break;
        case 2:
          ok = e.index == 0 && m_->memory.has_value();
          break;
        case 3:
          ok = e.index < m_->globals.size();
          break;
        default:
          return s.Fail("malformed export kind");
      }
      if (!ok) return s.Fail(absl::StrFormat("unknown export index %d", e.index));
      // Relies on ExternKind's enumerators having the encoded values 0 to 3; other values have
      // already been refused by the switch.
      e.kind = static_cast<ExternKind>(kind);
      // Names must be unique across all kinds: a function and a memory cannot share one.
      for (const Export& other : m_->exports) {
        if (other.name == e.name) return s.Fail("duplicate export name");
      }
      m_->exports.push_back(std::move(e));
    }
    return base::OkStatus();
  }

  // The index covers imported functions too, so the start function may be a host function.
  base::Status Start(Reader& s) {
    ORVEL_ASSIGN_OR_RETURN(uint32_t f, s.U32());
    if (f >= m_->funcs.size()) return s.Fail(absl::StrFormat("unknown function %d", f));
    const FuncType& t = m_->types[m_->funcs[f].type];
    if (!t.params.empty() || !t.results.empty())
      return s.Fail("start function must take and return nothing");
    m_->start = f;
    return base::OkStatus();
  }

  // The three flag bits decide which fields follow. Flags 0: offset, then function indices. Flags
  // 2: table index, offset, kind byte, indices. Flags 5: passive, a type byte, then expressions.
  base::Status Elements(Reader& s) {
    ORVEL_ASSIGN_OR_RETURN(uint32_t n, s.Count());
    for (uint32_t i = 0; i < n; ++i) {
      ElemSegment seg;
      ORVEL_ASSIGN_OR_RETURN(uint32_t flags, s.U32());
      if (flags > 7) return s.Fail("malformed elements segment kind");
      bool passive_or_decl = flags & 1;
      // Bit 1 has two meanings: in an active segment a table index follows, otherwise it tells
      // declarative from passive.
      bool explicit_table = flags & 2;
      bool exprs = flags & 4;
      if (!passive_or_decl) {
        seg.mode = ElemSegment::Mode::kActive;
        if (explicit_table) {
          ORVEL_ASSIGN_OR_RETURN(uint32_t table, s.U32());
          if (table != 0) return s.Fail(absl::StrFormat("unknown table %d", table));
        }
        if (!m_->table) return s.Fail("unknown table 0");
        ORVEL_ASSIGN_OR_RETURN(seg.offset, ReadConstExpr(s, kI32));
      } else {
        seg.mode = explicit_table ? ElemSegment::Mode::kDeclarative : ElemSegment::Mode::kPassive;
      }
      // Flags 0 and 4 are the short forms without this byte. In the others it is 0x70 before
      // expressions and 0x00 before plain indices.
      if (passive_or_decl || explicit_table) {
        ORVEL_ASSIGN_OR_RETURN(uint8_t kind, s.U8());
        if (kind != (exprs ? 0x70 : 0x00)) return s.Fail("malformed element kind");
      }
      ORVEL_ASSIGN_OR_RETURN(uint32_t count, s.Count());
      for (uint32_t j = 0; j < count; ++j) {
        if (exprs) {
          ORVEL_ASSIGN_OR_RETURN(ConstExpr e, ReadConstExpr(s, kUnknown));
          if (e.kind == ConstExpr::Kind::kFuncRef) {
            seg.funcs.push_back(e.index);
          } else if (e.kind == ConstExpr::Kind::kNullRef) {
            // A null entry keeps its place in the list, so later entries stay at their positions.
            seg.funcs.push_back(detail::kNullFunc);
          } else {
            return s.Fail("type mismatch in element expression");
          }
        } else {
          ORVEL_ASSIGN_OR_RETURN(uint32_t f, s.U32());
          if (f >= m_->funcs.size()) return s.Fail(absl::StrFormat("unknown function %d", f));
          seg.funcs.push_back(f);
        }
      }
      m_->elems.push_back(std::move(seg));
    }
    return base::OkStatus();
  }

  base::Status Code(Reader& s) {
    ORVEL_ASSIGN_OR_RETURN(uint32_t n, s.Count());
    // Checked before the loop so that every index computed below lies within m_->funcs.
    if (n != declared_funcs_) return s.Fail("function and code section have inconsistent lengths");
    for (uint32_t i = 0; i < n; ++i) {
      ORVEL_ASSIGN_OR_RETURN(uint32_t size, s.U32());
      if (size > s.remaining()) return s.Fail("function body out of bounds");
      Reader body(s.pos(), s.pos() + size, s.offset());
      (void)s.Bytes(size);
      // Bodies exist only for the module's own functions: with 2 imports, the third body (i = 2)
      // belongs to function 4.
      uint32_t index = m_->num_func_imports + i;
      // The data section comes after this one and m_->datas is still empty, so the translator is
      // given the announced count instead. Decode compares it with the real number at the end.
      base::Status st = detail::TranslateFunction(*m_, index, has_data_count_, data_count_, body);
      if (!st.ok()) return base::Wrap(st.error(), absl::StrFormat("function %d", index));
    }
    code_seen_ = n;
    return base::OkStatus();
  }

  // Flags 0 is an active segment for memory 0, 1 a passive one without an offset, and 2 an active
  // one that names its memory, which must again be 0.
  base::Status Data(Reader& s) {
    ORVEL_ASSIGN_OR_RETURN(uint32_t n, s.Count());
    for (uint32_t i = 0; i < n; ++i) {
      DataSegment seg;
      ORVEL_ASSIGN_OR_RETURN(uint32_t flags, s.U32());
      if (flags > 2) return s.Fail("malformed data segment kind");
      seg.active = flags != 1;
      if (flags == 2) {
        ORVEL_ASSIGN_OR_RETURN(uint32_t mem, s.U32());
        if (mem != 0) return s.Fail(absl::StrFormat("unknown memory %d", mem));
      }
      if (seg.active) {
        if (!m_->memory) return s.Fail("unknown memory 0");
        ORVEL_ASSIGN_OR_RETURN(seg.offset, ReadConstExpr(s, kI32));
      }
      ORVEL_ASSIGN_OR_RETURN(uint32_t len, s.U32());
      ORVEL_ASSIGN_OR_RETURN(std::string_view bytes, s.Bytes(len));
      // Copied, because the view points into the caller's bytes and the module may outlive them.
      seg.bytes = std::string(bytes);
      m_->datas.push_back(std::move(seg));
    }
    return base::OkStatus();
  }

  std::span<const uint8_t> bytes_;
  // Null once Decode has succeeded.
  std::unique_ptr<ModuleRep> m_ = std::make_unique<ModuleRep>();
  // Stays 0 without a function section, as code_seen_ does without a code section, so a module
  // with neither passes the comparison in Decode.
  uint32_t declared_funcs_ = 0;
  uint32_t code_seen_ = 0;
  bool has_data_count_ = false;
  uint32_t data_count_ = 0;
};

}  // namespace

// The decoder lives only for this call. On success the Module takes over the finished
// representation; on failure the partly filled one is dropped with the decoder and the error is
// returned.
base::Result<std::shared_ptr<const Module>> Compile(std::span<const uint8_t> bytes) {
  ModuleDecoder decoder(bytes);
  ORVEL_ASSIGN_OR_RETURN(std::unique_ptr<detail::ModuleRep> rep, decoder.Decode());
  return std::shared_ptr<const Module>(std::make_shared<Module>(std::move(rep)));
}

}  // namespace orvel::wasm
