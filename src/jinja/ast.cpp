// The tree's arena: blocks from malloc, each starting with a link to the one before.
#include "jinja/ast.h"

#include <cstdlib>

namespace quenlo::jinja {

namespace {

constexpr std::size_t HEADER = alignof(std::max_align_t);
constexpr std::size_t MAX_BLOCK = std::size_t{1} << 20;

} // namespace

Arena::~Arena() {
  void* b = last_block_;
  while (b) {
    void* prev = *static_cast<void**>(b);
    std::free(b);
    b = prev;
  }
}

void Arena::reserve(std::size_t bytes) {
  if (last_block_ == nullptr) next_size_ = std::max(next_size_, bytes);
}

void* Arena::grow(std::size_t bytes, std::size_t align) {
  // A request larger than the usual block gets a block of its own size, so that one long list
  // does not make every later block huge.
  std::size_t size = std::max(next_size_, bytes + align + HEADER);
  void* block = std::malloc(size);
  if (!block) throw std::bad_alloc();
  *static_cast<void**>(block) = last_block_;
  last_block_ = block;
  next_size_ = std::min(next_size_ * 2, MAX_BLOCK);
  cur_ = reinterpret_cast<std::uintptr_t>(block) + HEADER;
  end_ = reinterpret_cast<std::uintptr_t>(block) + size;
  return allocate(bytes, align);
}

} // namespace quenlo::jinja
