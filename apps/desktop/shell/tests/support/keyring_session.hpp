// A real desktop Secret Service for one test program: gnome-keyring-daemon with only its secrets
// component, started inside dbus-run-session with its login keyring's password on standard
// input (so the keyring is created and unlocked without a prompt), its data and runtime folders
// in a scratch folder of the build tree. `start` points this process's session bus at it, so it
// must run before anything in the process touches the session bus. Also the few direct libsecret
// calls the tests need to look at what the program stored, and the re-run of this test program
// as a second process of the same user.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/scratch.hpp"
#include "support/window_session.hpp"

namespace zelk::desktop::test_support {

class KeyringSession {
 public:
  KeyringSession() = default;
  ~KeyringSession() { stop(); }
  KeyringSession(const KeyringSession&) = delete;
  KeyringSession& operator=(const KeyringSession&) = delete;

  // Starts the keyring and waits (up to a minute) until it owns its bus name; the reason when it
  // cannot.
  std::optional<std::string> start();
  void stop();
  const std::string& bus_address() const { return address_; }

  // What the service holds under the two attributes, as the tests look at it.
  struct Item {
    std::string label;
    std::map<std::string, std::string> attributes;
    std::string content_type;
    std::string secret;
    bool locked = false;
  };
  static std::vector<Item> items(const std::string& service, const std::string& account);
  // Stores a secret of the test's choosing beside the program's (no replacing).
  static bool add_item(const std::string& service, const std::string& account, const std::string& secret);
  // Locks the default collection through the service (no prompt is involved in locking).
  static bool lock_default_collection();

 private:
  std::unique_ptr<ScratchDir> dir_;
  window::testing::Child session_;
  std::string address_;
  int keyring_pid_ = -1;
};

// This test program run again as another process with `filter` and the extra environment; the
// one line it writes to descriptor 3, or none within the time.
std::optional<std::string> run_self(const std::string& filter, const std::map<std::string, std::string>& env,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(60));
// The descriptor a re-run test writes its line to, or -1 outside such a run.
int self_report_fd();

}  // namespace zelk::desktop::test_support
