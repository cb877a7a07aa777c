// The memory of a report tree read from text: its texts and lists are cut from a few large
// blocks that the tree owns and gives back whole, instead of one heap allocation per
// value (a large report holds hundreds of thousands of them).
//
// `Text` and `List<T>` are the tree's strings and lists: std::basic_string and std::vector
// over TreeAlloc. An allocator made while a read is in progress on this thread (a
// ReadingInto scope) takes its memory from that read's arena; any other is the ordinary
// heap, so a tree built, copied or edited by hand is on the heap exactly as before.
//
// The rule that makes dropping a tree read from text nearly free: everything an arena's
// list holds is in that arena. An element put into a list (constructed, copied, moved,
// or moved along when the list grows) is rehomed: each text and list of it that is in
// other memory is copied into the list's. Assigning a text or list keeps the memory of
// the one assigned to (the allocator propagates on neither copy nor move assignment).
// So an arena list need not destroy its elements: its destructor does not walk them, and
// a tree of hundreds of thousands of values is dropped by freeing its blocks. A list or
// text on the heap destroys and frees as usual, whatever memory its elements are in.
//
// The optional texts and lists of the records are Maybe: its value is there even while it
// is absent, made with the memory of the record, and taking a value assigns into it, so a
// value given later is in the record's memory like the others (a std::optional would
// take the memory of the value given, which an arena list would never free).
//
// What the types cannot reach: a part moved (not copied) out of a tree into a place that
// is not a list of a tree (a local, a std::vector) keeps the tree's memory, so it must not
// outlive the tree; moving whole reports carries their memory along. The move
// constructors of std::basic_string and std::vector take the allocator along and give it
// no say; a count of references held by the allocators would never fall to zero, since
// the elements of an arena list are not destroyed, and destroying them one by one is the
// walk over the whole tree that the arena is there to spare.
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
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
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
  // Every block and its size, given back with the arena.
  std::vector<std::pair<void*, std::size_t>> blocks_;
  // Held by any taking outside the read.
  std::mutex lock_;
};

// While it lives, the tree containers made on this thread take their memory from `arena`.
// Only a reader of a tree opens one, and everything made in its scope is that tree's.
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
class TreeAlloc;

// Puts `part` (an element just placed into a list in `arena`) wholly into `arena`: the
// records of the tree declare theirs beside them (report.h).
template <class T>
void rehome_part(T& part, TreeArena* arena);

template <class T>
class TreeAlloc {
 public:
  using value_type = T;
  // Assigning keeps the memory of the container assigned to. Swapping exchanges memories
  // (so two containers of different memory swap soundly); no part of the tree swaps lists.
  using propagate_on_container_move_assignment = std::false_type;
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
    if (arena_ == nullptr) return std::allocator<T>().allocate(n);
    return static_cast<T*>(arena_->allocate(n * sizeof(T)));
  }
  [[gnu::always_inline]] void deallocate(T* p, std::size_t n) noexcept {
    if (arena_ == nullptr) std::allocator<T>().deallocate(p, n);
  }
  // A copy of a container is on the heap, whatever memory the original is in (an element
  // copied into a list is then rehomed into the list's).
  TreeAlloc select_on_container_copy_construction() const noexcept { return TreeAlloc(nullptr); }

  // An element placed into a container of this memory: a text or list is made in it, a
  // record is made and then rehomed into it.
  template <class U, class... Args>
  [[gnu::always_inline]] void construct(U* p, Args&&... args) {
    if constexpr (std::uses_allocator_v<U, TreeAlloc>) {
      std::uninitialized_construct_using_allocator(p, *this, std::forward<Args>(args)...);
    } else {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
      if constexpr (!std::is_trivially_destructible_v<U>) {
        // During a read everything the reader makes is in the read's memory already, and
        // a record made empty is in the memory of its list (the heap outside a read).
        if ((sizeof...(Args) == 0 || arena_ != nullptr) && arena_ == TreeArena::reading()) return;
        rehome_part(*p, arena_);
      }
    }
  }
  // The elements of an arena's container hold nothing but the arena's memory, which goes
  // back with the arena: they are not destroyed one by one.
  template <class U>
  [[gnu::always_inline]] void destroy(U* p) noexcept {
    if (arena_ == nullptr) p->~U();
  }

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

// Replaces `c` (a Text or List) with an empty one in `arena` (null: the heap).
template <class C>
void reseat(C& c, TreeArena* arena) noexcept {
  std::destroy_at(&c);
  std::construct_at(&c, typename C::allocator_type(arena));
}

// An optional text or list of a record of the tree (see above). Absent, its value is
// empty; it reads and compares as a std::optional does.
template <class T>
class Maybe {
 public:
  using value_type = T;

  Maybe() = default;
  Maybe(std::nullopt_t) noexcept {}
  template <class U = T>
  requires(!std::is_same_v<std::remove_cvref_t<U>, Maybe> && !std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t> &&
           std::is_constructible_v<T, U&&>) Maybe(U&& value)
      : value_(std::forward<U>(value)), given_(true) {}

  Maybe& operator=(std::nullopt_t) noexcept {
    reset();
    return *this;
  }
  // Into the value held, in its memory.
  template <class U = T>
  requires(!std::is_same_v<std::remove_cvref_t<U>, Maybe> && !std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t> &&
           std::is_assignable_v<T&, U&&>) Maybe&
  operator=(U&& value) {
    value_ = std::forward<U>(value);
    given_ = true;
    return *this;
  }

  bool has_value() const noexcept { return given_; }
  explicit operator bool() const noexcept { return given_; }
  T& operator*() noexcept { return value_; }
  const T& operator*() const noexcept { return value_; }
  T* operator->() noexcept { return &value_; }
  const T* operator->() const noexcept { return &value_; }
  T& value() {
    if (!given_) throw std::bad_optional_access();
    return value_;
  }
  const T& value() const {
    if (!given_) throw std::bad_optional_access();
    return value_;
  }
  template <class U>
  T value_or(U&& other) const {
    return given_ ? value_ : T(std::forward<U>(other));
  }
  // An empty value, given.
  T& emplace() noexcept {
    value_.clear();
    given_ = true;
    return value_;
  }
  void reset() noexcept {
    value_.clear();
    given_ = false;
  }

  bool operator==(const Maybe& other) const { return given_ == other.given_ && (!given_ || value_ == other.value_); }
  bool operator==(std::nullopt_t) const noexcept { return !given_; }

  // The value, given or not: for putting it into the memory of its record.
  T& held() noexcept { return value_; }

 private:
  T value_{};
  bool given_ = false;
};

// The rehoming of the values a record of the tree holds.
inline void rehome(Text& text, TreeArena* arena) {
  if (text.get_allocator().arena() == arena) return;
  Text moved(std::move(text), TreeAlloc<char>(arena));
  std::destroy_at(&text);
  std::construct_at(&text, std::move(moved));
}
template <class T>
void rehome(List<T>& list, TreeArena* arena) {
  if (list.get_allocator().arena() == arena) return;
  // Element by element, each rehomed as it is placed.
  List<T> moved(std::move(list), TreeAlloc<T>(arena));
  std::destroy_at(&list);
  std::construct_at(&list, std::move(moved));
}
template <class T>
void rehome(Maybe<T>& value, TreeArena* arena) {
  rehome(value.held(), arena);
}
// Rehomes each member that may hold memory.
template <class... Members>
void rehome_members(TreeArena* arena, Members&... members) {
  (
      [&](auto& m) {
        if constexpr (!std::is_trivially_destructible_v<std::remove_cvref_t<decltype(m)>>) rehome(m, arena);
      }(members),
      ...);
}
template <class T>
void rehome_part(T& part, TreeArena* arena) {
  rehome(part, arena);
}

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

// The bytes of the blocks that trees gave back and that the next reads take before new
// ones (tree_memory.cpp); common::release_free_memory() gives them back to the heap.
std::size_t cached_block_bytes();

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

  // A new arena for a read of a document of `text_bytes`, held from now on (in place of
  // any held before, whose tree must be gone).
  TreeArena& start(std::size_t text_bytes);

 private:
  std::unique_ptr<TreeArena> arena_;
};

}  // namespace report
