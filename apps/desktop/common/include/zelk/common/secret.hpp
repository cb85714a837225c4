// Secret memory: owned byte and text buffers that are overwritten with zeros over their whole
// allocation before the memory goes back to the allocator (on destruction, clear, growth and
// move-assignment), plus the wiping and constant-time comparison primitives they rest on.
// Tokens, keys, recovery codes and request or reply bodies live here, never in std::string.
// This module owns only memory handling; it knows no formats and must not log contents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zelk::common {

// Overwrites `size` bytes at `data` with zeros in a way the optimiser may not remove.
void secure_zero(void* data, std::size_t size) noexcept;

// True when both spans have the same length and the same bytes. The time taken depends only on
// the lengths, never on where the first difference lies.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

// The bytes of a text, for the byte-oriented helpers (hashing, encoding, comparison).
inline std::span<const std::uint8_t> byte_view(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Move-only owned bytes. Every allocation it drops is wiped over its full capacity first, so a
// reallocation never leaves an old copy of the contents behind, and the bytes between size() and
// capacity() are always zero. Copies are explicit (`copy()`).
class SecretBuffer {
 public:
  SecretBuffer() noexcept = default;
  // `size` zero bytes.
  explicit SecretBuffer(std::size_t size);
  // Empty, with `front` bytes of room before its start (for `prepend`) and `capacity` after it,
  // in one block: a text built around contents read in first costs no copy of them.
  [[nodiscard]] static SecretBuffer with_room(std::size_t front, std::size_t capacity);
  explicit SecretBuffer(std::span<const std::uint8_t> bytes);
  ~SecretBuffer();

  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;

  [[nodiscard]] SecretBuffer copy() const;

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
  // The room before data() that `prepend` fills without moving the contents.
  [[nodiscard]] std::size_t front_room() const noexcept { return front_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] std::uint8_t* data() noexcept { return data_; }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return data_; }
  [[nodiscard]] std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
  [[nodiscard]] std::span<std::uint8_t> mutable_span() noexcept { return {data_, size_}; }
  // Iterators make the buffer a contiguous range, so it converts to std::span<const uint8_t>
  // wherever the byte-oriented helpers take one.
  [[nodiscard]] std::uint8_t* begin() noexcept { return data_; }
  [[nodiscard]] std::uint8_t* end() noexcept { return data_ + size_; }
  [[nodiscard]] const std::uint8_t* begin() const noexcept { return data_; }
  [[nodiscard]] const std::uint8_t* end() const noexcept { return data_ + size_; }
  std::uint8_t& operator[](std::size_t i) noexcept { return data_[i]; }
  const std::uint8_t& operator[](std::size_t i) const noexcept { return data_[i]; }

  void append(std::span<const std::uint8_t> bytes);
  // Puts `bytes` before the contents: into the front room when they fit, else into a fresh block
  // (the old one wiped).
  void prepend(std::span<const std::uint8_t> bytes);
  void push_back(std::uint8_t byte);
  // Grows with zero bytes or shrinks; bytes cut off by shrinking are wiped at once.
  void resize(std::size_t size);
  void reserve(std::size_t capacity);
  // Wipes the whole capacity and sets the size to 0; the allocation is kept for reuse.
  void clear() noexcept;
  // Wipes and frees the allocation.
  void reset() noexcept;

  // Constant time in the contents (the lengths are not secret).
  friend bool operator==(const SecretBuffer& a, const SecretBuffer& b) noexcept {
    return constant_time_equal(a.span(), b.span());
  }

 private:
  void grow_to(std::size_t needed);
  [[nodiscard]] std::uint8_t* block() const noexcept { return data_ == nullptr ? nullptr : data_ - front_; }

  // The block starts `front_` bytes before data_ and holds front_ + capacity_ bytes; the front
  // room is always zero, like the bytes past size_.
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t front_ = 0;
};

// Move-only owned UTF-8 text with the same wiping guarantees as SecretBuffer. The bytes are kept
// NUL-terminated so that c_str() can hand them to C interfaces without another copy.
// The contents are not checked for UTF-8 validity; that is the caller's business.
class SecretString {
 public:
  SecretString() noexcept = default;
  explicit SecretString(std::string_view text);
  // Takes over the bytes of a buffer (for example a decoded or read secret).
  explicit SecretString(SecretBuffer&& bytes);

  SecretString(SecretString&&) noexcept = default;
  SecretString& operator=(SecretString&&) noexcept = default;
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;

  [[nodiscard]] SecretString copy() const;
  // Hands the text's bytes over as a buffer (without the terminator); the text is left empty.
  [[nodiscard]] SecretBuffer take_bytes() && noexcept;

  [[nodiscard]] std::string_view view() const noexcept;
  [[nodiscard]] const char* c_str() const noexcept;
  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept;
  [[nodiscard]] std::size_t size() const noexcept;
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }

  void append(std::string_view text);
  void push_back(char c);
  void reserve(std::size_t size);
  void clear() noexcept;

  // Constant time in the contents.
  friend bool operator==(const SecretString& a, const SecretString& b) noexcept {
    return constant_time_equal(a.bytes(), b.bytes());
  }
  friend bool operator==(const SecretString& a, std::string_view b) noexcept {
    return constant_time_equal(a.bytes(), byte_view(b));
  }

 private:
  // Holds the text followed by one NUL byte, or nothing at all when the text was never set.
  SecretBuffer buffer_;
};

}  // namespace zelk::common
