// The dialogs of a window test: a build with test hooks, run with ZELK_TEST_DIALOG_ANSWERS naming
// a file, answers every open and save dialog with the next line of that file (a path, "cancel",
// or "proposed" for the path a save dialog proposes), which it removes; with the file empty or
// gone a dialog is cancelled. A message dialog takes the next line only when it names one of its
// buttons (that button is pressed) or is "decline" (the last button, as closing the dialog gives);
// otherwise it answers with its first button and leaves the line. Every message dialog is noted,
// one JSON line of its title, message, kind and buttons, in the file of that name followed by
// ".shown". A test drives the page and writes the answers it wants.
#pragma once

#include <memory>

#include "zelk/webshell/plugins.hpp"

namespace zelk::desktop::app {

// The GTK dialogs, unless the test setting names an answers file.
std::unique_ptr<webshell::DialogBackend> dialog_backend();

}  // namespace zelk::desktop::app
