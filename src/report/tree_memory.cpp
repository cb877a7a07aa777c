#include "report/tree_memory.h"

#include <algorithm>

#include "common/allocator.h"

namespace report {

namespace {

// The first block of a read is a quarter of its text, within these bounds, and each
// further one twice the last up to the largest: a small report takes a block of about its
// size. Blocks stay well below the size the allocator maps on its own, so that they come
// from the heap and go back to it, and the next read finds its pages already mapped
// instead of faulting in and unmapping fresh ones every time.
constexpr std::size_t kSmallestBlock = 1024;
constexpr std::size_t kLargestBlock = static_cast<std::size_t>(common::kMappedBlockBytes) / 4;

// Blocks of the largest size that trees gave back, which the next reads take before new
// ones: the heap gives back to the system what a large tree freed at its top, and the
// system hands it out again zeroed, one page fault at a time, which is a twentieth of
// reading a large report. Up to kCachedBlocks are held, all given back to the heap by
// common::release_free_memory() (a server's periodic trim, the end of each run), so that
// an idle process holds none. None in an address-sanitized build, where memory read after
// its tree is gone must be freed memory. Any thread.
class BlockCache {
 public:
  static constexpr std::size_t kCachedBlocks = 64;

  void* take() {
    const std::lock_guard<std::mutex> hold(lock_);
    if (blocks_.empty()) return nullptr;
    void* block = blocks_.back();
    blocks_.pop_back();
    return block;
  }
  // False when the cache is full (the caller frees the block).
  bool keep(void* block) {
#if defined(__SANITIZE_ADDRESS__)
    (void)block;
    return false;
#else
    const std::lock_guard<std::mutex> hold(lock_);
    if (blocks_.size() >= kCachedBlocks) return false;
    if (blocks_.capacity() == 0) blocks_.reserve(kCachedBlocks);
    blocks_.push_back(block);
    return true;
#endif
  }
  void release() {
    std::vector<void*> gone;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      gone.swap(blocks_);
    }
    for (void* block : gone) ::operator delete(block);
  }
  std::size_t bytes() {
    const std::lock_guard<std::mutex> hold(lock_);
    return blocks_.size() * kLargestBlock;
  }

 private:
  std::mutex lock_;
  std::vector<void*> blocks_;
};

// Never destroyed: a tree dropped while the process ends still finds it.
BlockCache& block_cache() {
  static BlockCache* const cache = new BlockCache;
  return *cache;
}

[[maybe_unused]] const bool kReleasedWithTheHeaps = common::on_release_free_memory([] { block_cache().release(); });

}  // namespace

TreeArena::TreeArena(std::size_t first_block) : next_block_(first_block) {}

TreeArena::~TreeArena() {
  for (const auto& [block, size] : blocks_) {
    if (size != kLargestBlock || !block_cache().keep(block)) ::operator delete(block);
  }
}

void* TreeArena::allocate_locked(std::size_t bytes) {
  const std::lock_guard<std::mutex> hold(lock_);
  return take(bytes);
}

void* TreeArena::take_from_new_block(std::size_t bytes) {
  const std::size_t size = std::max(next_block_, bytes);
  blocks_.reserve(blocks_.size() + 1);
  void* cached = size == kLargestBlock ? block_cache().take() : nullptr;
  char* block = static_cast<char*>(cached != nullptr ? cached : ::operator new(size));
  blocks_.emplace_back(block, size);
  next_block_ = std::min(2 * next_block_, kLargestBlock);
  next_ = block + bytes;
  end_ = block + size;
  return block;
}

std::vector<std::string> strings_of(const List<Text>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const Text& t : texts) out.emplace_back(t);
  return out;
}

List<Text> texts_of(const std::vector<std::string>& strings) {
  List<Text> out;
  out.reserve(strings.size());
  for (const std::string& s : strings) out.emplace_back(s);
  return out;
}

std::size_t cached_block_bytes() { return block_cache().bytes(); }

TreeArena& TreeMemory::start(std::size_t text_bytes) {
  arena_ = std::make_unique<TreeArena>(std::clamp(text_bytes / 4, kSmallestBlock, kLargestBlock));
  return *arena_;
}

}  // namespace report
