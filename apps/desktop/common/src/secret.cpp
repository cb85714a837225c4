#include "zelk/common/secret.hpp"

#include <openssl/crypto.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace zelk::common {

namespace {

// Large blocks (a daemon reply of many MiB, the page's copy of it) are mapped on their own, in
// huge pages where the system allows: touching one costs a fault per 2 MiB rather than per 4 KiB,
// which otherwise dominates the time to fill the block.
constexpr std::size_t kHugePage = 2 * 1024 * 1024;
constexpr std::size_t kMappedFrom = 4 * kHugePage;

std::size_t mapped_length(std::size_t capacity) { return (capacity + kHugePage - 1) / kHugePage * kHugePage; }

void wipe_and_free(std::uint8_t* data, std::size_t capacity) noexcept {
  if (data != nullptr) {
    OPENSSL_cleanse(data, capacity);
    if (capacity >= kMappedFrom) {
      ::munmap(data, mapped_length(capacity));
    } else {
      std::free(data);
    }
  }
}

// A fresh mapping of zero pages, aligned to the huge page size so that it can be backed by them.
std::uint8_t* map_block(std::size_t capacity) {
  if (capacity > SIZE_MAX - 2 * kHugePage) throw std::bad_alloc();
  const std::size_t length = mapped_length(capacity);
  void* raw = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > start) ::munmap(raw, aligned - start);
  const std::size_t tail = (start + length + kHugePage) - (aligned + length);
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + length), tail);
  (void)::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
  return reinterpret_cast<std::uint8_t*>(aligned);
}

// Fresh blocks start zeroed, so every byte past size() is always zero: a buffer never exposes
// whatever the allocator's previous user left there.
// calloc hands large blocks out as fresh zero pages without writing them, so reserving room for
// a large body costs no pass over it.
std::uint8_t* allocate(std::size_t capacity) {
  if (capacity >= kMappedFrom) return map_block(capacity);
  auto* block = static_cast<std::uint8_t*>(std::calloc(capacity, 1));
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

}  // namespace

void secure_zero(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) {
    OPENSSL_cleanse(data, size);
  }
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  if (a.size() != b.size()) {
    return false;
  }
  if (a.empty()) {
    return true;
  }
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

SecretBuffer::SecretBuffer(std::size_t size) { resize(size); }

SecretBuffer::SecretBuffer(std::span<const std::uint8_t> bytes) { append(bytes); }

SecretBuffer SecretBuffer::with_room(std::size_t front, std::size_t capacity) {
  SecretBuffer out;
  if (front > SIZE_MAX - capacity) throw std::bad_alloc();
  if (front + capacity == 0) return out;
  out.data_ = allocate(front + capacity) + front;
  out.capacity_ = capacity;
  out.front_ = front;
  return out;
}

SecretBuffer::~SecretBuffer() { wipe_and_free(block(), front_ + capacity_); }

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      front_(std::exchange(other.front_, 0)) {}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    wipe_and_free(block(), front_ + capacity_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    front_ = std::exchange(other.front_, 0);
  }
  return *this;
}

SecretBuffer SecretBuffer::copy() const { return SecretBuffer(span()); }

void SecretBuffer::grow_to(std::size_t needed) {
  if (needed <= capacity_) {
    return;
  }
  // Geometric growth keeps appends amortised.
  reserve(std::max({needed, capacity_ * 2, std::size_t{32}}));
}

void SecretBuffer::reserve(std::size_t capacity) {
  if (capacity <= capacity_) {
    return;
  }
  // The old block is wiped before it is released; the front room moves along.
  if (front_ > SIZE_MAX - capacity) throw std::bad_alloc();
  std::uint8_t* fresh = allocate(front_ + capacity) + front_;
  if (size_ != 0) {
    std::memcpy(fresh, data_, size_);
  }
  wipe_and_free(block(), front_ + capacity_);
  data_ = fresh;
  capacity_ = capacity;
}

void SecretBuffer::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) {
    return;
  }
  if (bytes.size() > SIZE_MAX - size_) {
    throw std::bad_alloc();
  }
  grow_to(size_ + bytes.size());
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void SecretBuffer::prepend(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) {
    return;
  }
  if (bytes.size() > SIZE_MAX - size_) {
    throw std::bad_alloc();
  }
  if (bytes.size() <= front_) {
    data_ -= bytes.size();
    front_ -= bytes.size();
    capacity_ += bytes.size();
    size_ += bytes.size();
    std::memcpy(data_, bytes.data(), bytes.size());
    return;
  }
  const std::size_t size = size_ + bytes.size();
  const std::size_t capacity = std::max(size, capacity_ + bytes.size());
  std::uint8_t* fresh = allocate(capacity);
  std::memcpy(fresh, bytes.data(), bytes.size());
  if (size_ != 0) {
    std::memcpy(fresh + bytes.size(), data_, size_);
  }
  wipe_and_free(block(), front_ + capacity_);
  data_ = fresh;
  size_ = size;
  capacity_ = capacity;
  front_ = 0;
}

void SecretBuffer::push_back(std::uint8_t byte) {
  grow_to(size_ + 1);
  data_[size_++] = byte;
}

void SecretBuffer::resize(std::size_t size) {
  if (size < size_) {
    OPENSSL_cleanse(data_ + size, size_ - size);
  } else if (size > size_) {
    grow_to(size);  // the bytes past size_ are already zero
  }
  size_ = size;
}

void SecretBuffer::clear() noexcept {
  if (data_ != nullptr) {
    OPENSSL_cleanse(block(), front_ + capacity_);
  }
  size_ = 0;
}

void SecretBuffer::reset() noexcept {
  wipe_and_free(block(), front_ + capacity_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
  front_ = 0;
}

SecretString::SecretString(std::string_view text) { append(text); }

SecretString::SecretString(SecretBuffer&& bytes) : buffer_(std::move(bytes)) {
  if (!buffer_.empty()) {
    buffer_.push_back(0);
  }
}

SecretString SecretString::copy() const { return SecretString(view()); }

SecretBuffer SecretString::take_bytes() && noexcept {
  SecretBuffer out = std::move(buffer_);
  if (!out.empty()) {
    out.resize(out.size() - 1);  // the terminator, a zero byte already
  }
  return out;
}

std::string_view SecretString::view() const noexcept {
  return {reinterpret_cast<const char*>(buffer_.data()), size()};
}

const char* SecretString::c_str() const noexcept {
  return buffer_.empty() ? "" : reinterpret_cast<const char*>(buffer_.data());
}

std::span<const std::uint8_t> SecretString::bytes() const noexcept {
  return {buffer_.data(), size()};
}

std::size_t SecretString::size() const noexcept {
  return buffer_.empty() ? 0 : buffer_.size() - 1;
}

void SecretString::reserve(std::size_t size) { buffer_.reserve(size + 1); }

void SecretString::append(std::string_view text) {
  if (text.empty()) {
    return;
  }
  const std::size_t old = size();
  const std::size_t needed = old + text.size() + 1;
  if (needed > buffer_.capacity()) {
    // Grow geometrically here too, so repeated appends stay amortised and wipe few old blocks.
    buffer_.reserve(std::max(needed, buffer_.capacity() * 2));
  }
  // The text goes over the old terminator, and a new one follows it.
  buffer_.resize(needed);
  std::memcpy(buffer_.data() + old, text.data(), text.size());
  buffer_[needed - 1] = 0;
}

void SecretString::push_back(char c) { append(std::string_view(&c, 1)); }

void SecretString::clear() noexcept { buffer_.clear(); }

}  // namespace zelk::common
