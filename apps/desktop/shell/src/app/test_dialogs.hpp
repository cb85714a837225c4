// The file dialogs of a window test: a build with test hooks, run with ZELK_TEST_DIALOG_ANSWERS
// naming a file, answers every open and save dialog with the next line of that file (a path,
// "cancel", or "proposed" for the path a save dialog proposes), which it removes; with the file
// empty or gone a dialog is cancelled. Message dialogs answer with their first button. A test
// drives the page and writes the answers it wants.
#pragma once

#include <memory>

#include "zelk/webshell/plugins.hpp"

namespace zelk::desktop::app {

// The GTK dialogs, unless the test setting names an answers file.
std::unique_ptr<webshell::DialogBackend> dialog_backend();

}  // namespace zelk::desktop::app
