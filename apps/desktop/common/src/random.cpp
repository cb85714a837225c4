/*
 * Supplies random bytes behind one fill() call, either from the kernel's getrandom or from a
 * script fixed in advance. Both sources report failure through std::error_code, and a category
 * local to these functions covers the one case that errno cannot describe. The scripted source
 * guards its script, position, repeat mode and failure code with a mutex, and its position moves
 * only when a request succeeds.
 */
#include "zelk/common/random.hpp"

#include <cerrno>
#include <sys/random.h>

namespace zelk::common {

namespace {

class RandomCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "random"; }
    std::string message(int value) const override {
        if (value == static_cast<int>(RandomError::NoBytes)) return "getrandom returned no bytes";
        return "random source error";
    }
};

}  // namespace

// Error codes compare categories by address, so each caller must get this same static instance for
// equality to work.
const std::error_category& random_error_category() noexcept {
    static const RandomCategory category;
    return category;
}

std::error_code make_error_code(RandomError e) noexcept {
    return {static_cast<int>(e), random_error_category()};
}

// Loops because getrandom may deliver fewer bytes than asked: if 300 are wanted and 256 arrive,
// the next call asks for 44 at offset 256. An empty span succeeds without any call. On failure the
// front of the span may already be overwritten.
std::expected<void, std::error_code> SystemRandom::fill(std::span<std::uint8_t> out) {
    const Call call = call_ != nullptr ? call_ : &::getrandom;
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = call(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            // A signal interrupted the call before it delivered anything; done is unchanged, so
            // the same range is asked for again.
            if (errno == EINTR) continue;
            return std::unexpected(std::error_code(errno, std::system_category()));
        }
        if (n == 0) {
            // getrandom never legitimately returns zero for a non-empty request; it is a failure
            // of its own, not an input/output error, and retrying would spin.
            return std::unexpected(make_error_code(RandomError::NoBytes));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

RandomSource& system_random() {
    static SystemRandom source;
    return source;
}

ScriptedRandom::ScriptedRandom(std::vector<std::uint8_t> script) : script_(std::move(script)) {}

// A mutex can't be moved, so the new object starts with its own and locks only the source's while
// taking its state.
ScriptedRandom::ScriptedRandom(ScriptedRandom&& other) noexcept {
    std::lock_guard lock(other.mutex_);
    script_ = std::move(other.script_);
    next_ = other.next_;
    repeat_ = other.repeat_;
    repeat_value_ = other.repeat_value_;
    failure_ = other.failure_;
}

ScriptedRandom ScriptedRandom::repeating(std::uint8_t value) {
    ScriptedRandom r;
    r.repeat_ = true;
    r.repeat_value_ = value;
    return r;
}

// The script counts up from first and wraps at 256: n = 4 with first = 254 gives 254, 255, 0, 1.
ScriptedRandom ScriptedRandom::failing_after(std::size_t n, std::uint8_t first) {
    std::vector<std::uint8_t> script(n);
    for (std::size_t i = 0; i < n; ++i) script[i] = static_cast<std::uint8_t>(first + i);
    return ScriptedRandom(std::move(script));
}

std::expected<void, std::error_code> ScriptedRandom::fill(std::span<std::uint8_t> out) {
    std::lock_guard lock(mutex_);
    if (repeat_) {
        for (auto& b : out) b = repeat_value_;
        // Repeat mode has no script to run out of; the position advances only so that consumed()
        // stays meaningful.
        next_ += out.size();
        return {};
    }
    // Checked before copying, so a request is served whole or not at all. With 4 scripted bytes
    // and 3 used, a request for 2 fails and leaves the last byte for a later request of 1.
    if (script_.size() - next_ < out.size()) return std::unexpected(failure_);
    for (auto& b : out) b = script_[next_++];
    return {};
}

std::size_t ScriptedRandom::consumed() const {
    std::lock_guard lock(mutex_);
    return next_;
}

void ScriptedRandom::set_failure(std::error_code ec) {
    std::lock_guard lock(mutex_);
    failure_ = ec;
}

}  // namespace zelk::common
