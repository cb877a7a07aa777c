// The memory of a report tree read from text: its texts and lists are cut from a few large
// blocks that the tree owns and gives back whole, instead of one heap allocation per
// value (a large report holds hundreds of thousands of them).
//
// `Text` and `List<T>` are the tree's strings and lists: std::basic_string and std::vector
// over TreeAlloc. An allocator made while a read is in progress on this thread (a
// ReadingInto scope) takes its memory from that read's arena; any other is the ordinary
// heap, so a tree built, copied or edited by hand is on the heap exactly as before.
// Copying a container always gives one on the heap; moving it keeps its memory, so a part
// moved (not copied) out of a tree read from text must not outlive that tree. Freeing
// arena memory is a no-op: the blocks go back when the arena does.
//
// Threads: during a read only the reading thread takes from the arena, without a lock;
// afterwards a list or text of the tree that grows takes its room from the arena under the
// arena's lock, so two parts of one tree may be changed on two threads as any two
// containers may.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace report {

class TreeArena {
 public:
  // `first_block`: the size of the first block (further ones grow from it).
  explicit TreeArena(std::size_t first_block);
  ~TreeArena();
  TreeArena(const TreeArena&) = delete;
  TreeArena& operator=(const TreeArena&) = delete;

  // Room for `bytes`, aligned to kAlign bytes.
  [[gnu::always_inline]] void* allocate(std::size_t bytes) {
    if (reading_ != this) return allocate_locked(bytes);
    return take(bytes);
  }

  // The arena the reads on this thread take from (none outside a read).
  static TreeArena* reading() { return reading_; }

  static constexpr std::size_t kAlign = 8;

 private:
  friend class ReadingInto;
  [[gnu::always_inline]] void* take(std::size_t bytes) {
    bytes = (bytes + kAlign - 1) & ~(kAlign - 1);
    if (bytes <= static_cast<std::size_t>(end_ - next_)) {
      void* at = next_;
      next_ += bytes;
      return at;
    }
    return take_from_new_block(bytes);
  }
  void* allocate_locked(std::size_t bytes);
  void* take_from_new_block(std::size_t bytes);

  static inline thread_local TreeArena* reading_ = nullptr;
  // The free room of the newest block: [next_, end_), next_ always aligned to kAlign.
  char* next_ = nullptr;
  char* end_ = nullptr;
  std::size_t next_block_;
  // Every block, freed with the arena.
  std::vector<void*> blocks_;
  // Held by any taking outside the read.
  std::mutex lock_;
};

// While it lives, the tree containers made on this thread take their memory from `arena`.
class ReadingInto {
 public:
  explicit ReadingInto(TreeArena& arena) : before_(TreeArena::reading_) { TreeArena::reading_ = &arena; }
  ~ReadingInto() { TreeArena::reading_ = before_; }
  ReadingInto(const ReadingInto&) = delete;
  ReadingInto& operator=(const ReadingInto&) = delete;

 private:
  TreeArena* before_;
};

template <class T>
class TreeAlloc {
 public:
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using propagate_on_container_copy_assignment = std::false_type;
  using is_always_equal = std::false_type;

  // The arena of the read in progress on this thread, else the heap.
  TreeAlloc() noexcept : arena_(TreeArena::reading()) {}
  // `arena` null: the heap.
  explicit TreeAlloc(TreeArena* arena) noexcept : arena_(arena) {}
  template <class U>
  TreeAlloc(const TreeAlloc<U>& other) noexcept : arena_(other.arena()) {}

  [[gnu::always_inline]] T* allocate(std::size_t n) {
    static_assert(alignof(T) <= TreeArena::kAlign);
    if (arena_ == nullptr) return static_cast<T*>(::operator new(n * sizeof(T)));
    return static_cast<T*>(arena_->allocate(n * sizeof(T)));
  }
  [[gnu::always_inline]] void deallocate(T* p, std::size_t n) noexcept {
    if (arena_ == nullptr) ::operator delete(p, n * sizeof(T));
  }
  // A copy of a container is on the heap, whatever memory the original is in.
  TreeAlloc select_on_container_copy_construction() const noexcept { return TreeAlloc(nullptr); }

  TreeArena* arena() const noexcept { return arena_; }
  template <class U>
  bool operator==(const TreeAlloc<U>& other) const noexcept {
    return arena_ == other.arena();
  }

 private:
  TreeArena* arena_;
};

using Text = std::basic_string<char, std::char_traits<char>, TreeAlloc<char>>;
template <class T>
using List = std::vector<T, TreeAlloc<T>>;

// A text of the tree compares with a std::string by its characters, a list of them with
// a list of std::strings by its texts.
inline bool operator==(const Text& a, const std::string& b) noexcept { return std::string_view(a) == b; }
inline bool operator==(const List<Text>& a, const std::vector<std::string>& b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

// The texts as std::strings (for the rows and records outside the tree), and back (on
// the heap, or in the read in progress).
std::vector<std::string> strings_of(const List<Text>& texts);
List<Text> texts_of(const std::vector<std::string>& strings);

// The arena a Report read from text holds (empty for one built or copied here). A copy
// holds none (the lists copied are on the heap); copy-assignment keeps its own, which the
// lists copied into it may use.
class TreeMemory {
 public:
  TreeMemory() = default;
  TreeMemory(const TreeMemory&) noexcept {}
  TreeMemory& operator=(const TreeMemory&) noexcept { return *this; }
  TreeMemory(TreeMemory&&) noexcept = default;
  TreeMemory& operator=(TreeMemory&&) noexcept = default;
  bool operator==(const TreeMemory&) const noexcept { return true; }

  // A new arena for a read of a document of `text_bytes`, held from now on.
  TreeArena& start(std::size_t text_bytes);
  // Holds the memory of another tree as well, so that parts moved from that tree into
  // this one may outlive it (the other is left holding none).
  void adopt(TreeMemory&& other);

 private:
  std::vector<std::unique_ptr<TreeArena>> arenas_;
};

}  // namespace report
