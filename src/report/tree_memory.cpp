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

}  // namespace

TreeArena::TreeArena(std::size_t first_block) : next_block_(first_block) {}

TreeArena::~TreeArena() {
  for (void* block : blocks_) ::operator delete(block);
}

void* TreeArena::allocate_locked(std::size_t bytes) {
  const std::lock_guard<std::mutex> hold(lock_);
  return take(bytes);
}

void* TreeArena::take_from_new_block(std::size_t bytes) {
  const std::size_t size = std::max(next_block_, bytes);
  blocks_.reserve(blocks_.size() + 1);
  char* block = static_cast<char*>(::operator new(size));
  blocks_.push_back(block);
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

TreeArena& TreeMemory::start(std::size_t text_bytes) {
  arena_ = std::make_unique<TreeArena>(std::clamp(text_bytes / 4, kSmallestBlock, kLargestBlock));
  return *arena_;
}

}  // namespace report
