// Random bytes for the whole program. This module owns the one interface through which code asks
// for secure random bytes, the real source over the kernel's getrandom(2), and a scripted source
// for tests. It must not offer any fallback source: when the kernel cannot give random bytes, the
// caller sees the error and decides; nothing quietly substitutes weaker randomness.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <span>
#include <system_error>
#include <vector>

#include <sys/types.h>

namespace zelk::common {

// The one failure of a random source that is not an operating-system error: the kernel answered
// a request with no bytes at all. Its message is "getrandom returned no bytes".
enum class RandomError { NoBytes = 1 };
const std::error_category& random_error_category() noexcept;
std::error_code make_error_code(RandomError e) noexcept;

class RandomSource {
public:
    virtual ~RandomSource() = default;
    // Fills every byte of `out` or fails; after a failure `out` may hold anything.
    virtual std::expected<void, std::error_code> fill(std::span<std::uint8_t> out) = 0;
};

// The kernel's secure random source. Blocks until the kernel's pool is initialised (the default
// getrandom behaviour), retries interrupted calls and continues after short reads.
class SystemRandom final : public RandomSource {
public:
    // getrandom(2) or a stand-in with its signature, so tests can make the kernel misbehave.
    using Call = ssize_t (*)(void* buffer, std::size_t length, unsigned int flags);

    SystemRandom() = default;
    explicit SystemRandom(Call call) : call_(call) {}

    // A call that returns no bytes fails with RandomError::NoBytes rather than spinning.
    std::expected<void, std::error_code> fill(std::span<std::uint8_t> out) override;

private:
    Call call_ = nullptr;  // none: the real getrandom
};

// The process-wide real source; stateless, safe from any thread.
RandomSource& system_random();

// Test double: hands out a fixed script of bytes in order and fails once the script cannot cover
// a request (nothing of that request is consumed). `repeating` gives one byte value forever.
class ScriptedRandom final : public RandomSource {
public:
    explicit ScriptedRandom(std::vector<std::uint8_t> script);
    static ScriptedRandom repeating(std::uint8_t value);
    // `n` bytes counting up from `first` (wrapping), then failure: "fails after n bytes".
    static ScriptedRandom failing_after(std::size_t n, std::uint8_t first = 0);

    ScriptedRandom(ScriptedRandom&& other) noexcept;

    std::expected<void, std::error_code> fill(std::span<std::uint8_t> out) override;

    std::size_t consumed() const;
    // The error a failing request reports (default: resource_unavailable_try_again, as the kernel
    // reports an uninitialised pool).
    void set_failure(std::error_code ec);

private:
    ScriptedRandom() = default;

    mutable std::mutex mutex_;
    std::vector<std::uint8_t> script_;
    std::size_t next_ = 0;
    bool repeat_ = false;
    std::uint8_t repeat_value_ = 0;
    std::error_code failure_ = std::make_error_code(std::errc::resource_unavailable_try_again);
};

}  // namespace zelk::common

template <>
struct std::is_error_code_enum<zelk::common::RandomError> : std::true_type {};
