#pragma once
// What a File owns: its text, line table, comments and the arena that holds
// its nodes. Internal to this folder.

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/cue/ast.h"

namespace orvel::cue::detail {

// A bump allocator for trivially destructible objects; memory is returned
// all at once when the arena goes.
class Arena {
 public:
  explicit Arena(size_t first_block = 16 << 10) : next_size_(first_block) {}
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  void* Allocate(size_t size, size_t align) {
    auto p = reinterpret_cast<uintptr_t>(ptr_);
    uintptr_t aligned = (p + align - 1) & ~(uintptr_t{align} - 1);
    if (ptr_ == nullptr || aligned + size > reinterpret_cast<uintptr_t>(end_)) {
      Grow(size + align);
      p = reinterpret_cast<uintptr_t>(ptr_);
      aligned = (p + align - 1) & ~(uintptr_t{align} - 1);
    }
    ptr_ = reinterpret_cast<char*>(aligned + size);
    return reinterpret_cast<void*>(aligned);
  }

  // Extends the allocation [p, p + size) to new_size bytes when it is the
  // last one made and the block has room; false otherwise.
  bool Extend(void* p, size_t size, size_t new_size) {
    char* c = static_cast<char*>(p);
    if (c + size != ptr_ || new_size - size > static_cast<size_t>(end_ - ptr_)) return false;
    ptr_ = c + new_size;
    return true;
  }

  // Takes the blocks of `from`, which is left empty, as room for what this
  // arena allocates next: memory the process already holds is used again
  // instead of new memory being faulted in.
  void Adopt(Arena& from) {
    for (Block& b : from.blocks_) spare_.push_back(std::move(b));
    for (Block& b : from.spare_) spare_.push_back(std::move(b));
    from.blocks_.clear();
    from.spare_.clear();
    from.ptr_ = from.end_ = nullptr;
  }

  // The bytes of the blocks this arena holds, in use or spare.
  size_t Held() const {
    size_t n = 0;
    for (const Block& b : blocks_) n += b.size;
    for (const Block& b : spare_) n += b.size;
    return n;
  }

  template <class T, class... Args>
  T* New(Args&&... args) {
    static_assert(std::is_trivially_destructible_v<T>);
    return new (Allocate(sizeof(T), alignof(T))) T(std::forward<Args>(args)...);
  }

  template <class T>
  std::span<T> CopyArray(std::span<const T> items) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (items.empty()) return {};
    auto* out = static_cast<T*>(Allocate(sizeof(T) * items.size(), alignof(T)));
    std::memcpy(static_cast<void*>(out), items.data(), sizeof(T) * items.size());
    return {out, items.size()};
  }

  std::string_view CopyString(std::string_view s) {
    if (s.empty()) return {};
    auto* out = static_cast<char*>(Allocate(s.size(), 1));
    std::memcpy(out, s.data(), s.size());
    return {out, s.size()};
  }

 private:
  // Blocks of kHugeBlock and more are backed by huge pages where the system
  // offers them: a large file's tree fills tens of MiB, and faulting that in
  // 4 KiB pages costs more than building it.
  static constexpr size_t kHugePage = size_t{2} << 20;
  static constexpr size_t kHugeBlock = size_t{8} << 20;

  struct Free {
    void operator()(char* p) const { std::free(p); }
  };

  void Grow(size_t at_least) {
    for (size_t i = 0; i < spare_.size(); ++i) {
      if (spare_[i].size < at_least) continue;
      blocks_.push_back(std::move(spare_[i]));
      spare_.erase(spare_.begin() + static_cast<ptrdiff_t>(i));
      ptr_ = blocks_.back().data.get();
      end_ = ptr_ + blocks_.back().size;
      return;
    }
    size_t size = next_size_;
    if (size < at_least) size = at_least;
    char* block;
    if (size >= kHugeBlock) {
      size = (size + kHugePage - 1) / kHugePage * kHugePage;
      block = static_cast<char*>(std::aligned_alloc(kHugePage, size));
      if (block != nullptr) madvise(block, size, MADV_HUGEPAGE);
    } else {
      block = static_cast<char*>(std::malloc(size));
    }
    if (block == nullptr) std::abort();
    blocks_.push_back(Block{std::unique_ptr<char, Free>(block), size});
    ptr_ = block;
    end_ = ptr_ + size;
    if (next_size_ < kHugeBlock) next_size_ *= 2;
  }

  struct Block {
    std::unique_ptr<char, Free> data;
    size_t size;
  };
  std::vector<Block> blocks_;
  std::vector<Block> spare_;  // adopted, not yet used
  char* ptr_ = nullptr;
  char* end_ = nullptr;
  size_t next_size_;
};

struct FileData {
  explicit FileData(size_t first_block = 16 << 10) : arena(first_block) {}

  std::string filename;
  std::string_view source;             // a copy in the arena
  std::vector<Offset> line_starts{0};  // offset of the first byte of each line
  Arena arena;
  std::span<Node* const> decls;
  std::vector<Comment> comments;

  static File MakeFile(std::unique_ptr<FileData> data) { return File(std::move(data)); }
  // Keeps of f only what positions need (its name and line table): once a
  // file is compiled, its text and tree are no longer read.
  // Its arena's blocks go to `into`.
  static void ReleaseSyntax(File& f, Arena& into) {
    FileData& d = *f.data_;
    d.decls = {};
    d.source = {};
    d.comments = std::vector<Comment>();
    into.Adopt(d.arena);
  }
  // The 1-based line holding `offset`.
  int LineOf(Offset offset) const;
};

}  // namespace orvel::cue::detail
