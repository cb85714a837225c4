// A scratch folder per test under the build tree, removed afterwards, and small file helpers for
// the settings tests.
#pragma once

#include "support/scratch.hpp"

namespace settings_test {

// Each settings test's own folder, "settings-…" in the scratch tree.
class ScratchDir : public zelk::desktop::test_support::ScratchDir {
 public:
  ScratchDir() : zelk::desktop::test_support::ScratchDir("settings") {}
};

using zelk::desktop::test_support::read_file;
using zelk::desktop::test_support::write_file;

}  // namespace settings_test
