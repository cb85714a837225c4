// A secret on the desktop clipboard: puts a text on the CLIPBOARD selection for other programs to
// paste, marks it for clipboard managers as a password so that they keep no history of it, and
// takes it off again later unless another program has taken the clipboard meanwhile. Every copy
// of the text made here (the clipboard's own and the temporaries handed to GTK) is overwritten
// with zeros before it is released.
//
// Every function here runs on the main (GUI) thread only; the command that asks for a copy hands
// a `PendingCopy` there through the window shell's run-on-main-thread facility and waits for its
// answer. The owned flag is the only state shared with other threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "zelk/common/secret.hpp"

namespace zelk::desktop::window::secret_clipboard {

// True while this program's copy is the CLIPBOARD content; false once it was released (another
// owner, a newer copy, the clear) or never taken.
using OwnedFlag = std::shared_ptr<std::atomic<bool>>;

// The one answer of a pending copy: the owned flag, or null when GTK refused the selection.
using Answer = std::function<void(OwnedFlag)>;

// What a command hands to the main thread. Run by `set_secret`, its text moves to the clipboard
// and the answer is given; released unrun, its answer is dropped unanswered first (closing the
// waiting command's channel) and its text wiped.
struct PendingCopy {
  common::SecretBuffer text;
  Answer answer;  // declared last, so it is dropped before the text is wiped

  PendingCopy(common::SecretBuffer text, Answer answer) : text(std::move(text)), answer(std::move(answer)) {}
  PendingCopy(const PendingCopy&) = delete;
  PendingCopy& operator=(const PendingCopy&) = delete;
  ~PendingCopy() {
    answer = nullptr;
    text.reset();
  }
};

// The targets offered, in order; the last one is the password-manager hint.
inline constexpr std::string_view TARGETS[] = {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain",
                                               "STRING",      "TEXT",                     "x-kde-passwordManagerHint"};
inline constexpr std::size_t TARGET_COUNT = sizeof(TARGETS) / sizeof(TARGETS[0]);
// What the hint target answers: a clipboard manager that honours it keeps the content out of
// its history.
inline constexpr std::string_view HINT_VALUE = "secret";

// Takes the clipboard for the copy's text and answers with the owned flag (true), or with null
// when GTK refuses, in which case the text is wiped at once.
void set_secret(std::unique_ptr<PendingCopy> copy);

// Clears the clipboard when `owned` still says that copy is its content; otherwise (another
// program copied, or a newer copy replaced it) touches nothing.
void clear_if_owned(const OwnedFlag& owned);

// At the program's exit: clears the clipboard when the latest copy is still its content, so the
// secret is wiped now rather than left to whoever keeps the selection after the program is gone.
void clear_at_exit();

}  // namespace zelk::desktop::window::secret_clipboard
