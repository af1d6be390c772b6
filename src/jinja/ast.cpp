// The tree's arena: blocks from malloc, each starting with its size and a link to the one before.
#include "jinja/ast.h"

#include <cstdlib>
#include <utility>

namespace quenlo::jinja {

namespace {

// Each block starts with this header (padded to the strictest alignment).
struct BlockHeader {
  void* prev;
  std::size_t size;
};
constexpr std::size_t HEADER = alignof(std::max_align_t);
static_assert(sizeof(BlockHeader) <= HEADER);
constexpr std::size_t MAX_BLOCK = std::size_t{1} << 20;

// One freed block kept per thread for the next tree. Templates are mostly parsed, rendered and
// dropped over and over on the same threads; without it each parse takes fresh memory from the
// system, and its page faults cost more than the parse itself.
struct SpareBlock {
  void* block = nullptr;
  ~SpareBlock();
};
thread_local SpareBlock spare;
// Set when `spare` is gone (its thread is ending): a tree dropped after that, by a static object
// say, frees its blocks directly.
thread_local bool spare_gone = false;

SpareBlock::~SpareBlock() {
  std::free(block);
  block = nullptr;
  spare_gone = true;
}

std::size_t block_size(void* b) {
  return static_cast<BlockHeader*>(b)->size;
}

// Keeps `b` as the spare when it is larger than the one kept (up to MAX_BLOCK), else frees it.
void release(void* b) {
  if (!spare_gone && block_size(b) <= MAX_BLOCK &&
      (!spare.block || block_size(spare.block) < block_size(b)))
    std::swap(b, spare.block);
  std::free(b);
}

} // namespace

Arena::~Arena() {
  void* b = last_block_;
  while (b) {
    void* prev = static_cast<BlockHeader*>(b)->prev;
    release(b);
    b = prev;
  }
}

void Arena::reserve(std::size_t bytes) {
  if (last_block_ == nullptr) next_size_ = std::max(next_size_, bytes);
}

void* Arena::grow(std::size_t bytes, std::size_t align) {
  // A request larger than the usual block gets a block of its own size, so that one long list
  // does not make every later block huge.
  std::size_t want = std::max(next_size_, bytes + align + HEADER);
  void* block = nullptr;
  if (!spare_gone && spare.block && block_size(spare.block) >= want) {
    block = std::exchange(spare.block, nullptr);
  } else {
    block = std::malloc(want);
    if (!block) throw std::bad_alloc();
    static_cast<BlockHeader*>(block)->size = want;
  }
  static_cast<BlockHeader*>(block)->prev = last_block_;
  last_block_ = block;
  next_size_ = std::min(next_size_ * 2, MAX_BLOCK);
  cur_ = reinterpret_cast<std::uintptr_t>(block) + HEADER;
  end_ = reinterpret_cast<std::uintptr_t>(block) + block_size(block);
  return allocate(bytes, align);
}

} // namespace quenlo::jinja
