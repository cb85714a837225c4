// Moving a runtime home's registration along with its data, for the desktop program when the
// user moves the daemon's data folder. The account's default registry home records the one home
// the account's daemon may set up; a daemon started on the new folder would be refused as
// registered elsewhere unless the registration moves first. The move keeps the descriptor as it
// was registered (install id, payload, version, lifecycle) and changes only its home; the new
// folder's own copy and the registry's copy are written under the locks of the old home, the new
// one and the registry, so no daemon runs on either folder and no registration runs meanwhile.
//
// A home that starts with the session (lifecycle persistent) cannot follow: its autostart unit
// names the folder. Nor can a registration that names a third folder.
#pragma once

#include <string_view>

#include "core/errors/io_error.hpp"

namespace zelk::bridge::registration {

enum class HomeMove {
  // Nothing is registered for the account yet: the new folder registers afresh.
  Unregistered,
  // The registration names the old folder and moves to the new one.
  Follows,
  // The registration names the new folder already (the old folder's daemon never held it).
  AlreadyThere,
  // The registration names the old folder with the persistent lifecycle.
  Persistent,
  // The registration names a folder that is neither.
  Elsewhere,
};

struct HomeMovePlan {
  HomeMove move = HomeMove::Unregistered;
  // The new folder holds a descriptor of the same installation: it was this data's home before
  // (its own copy, or the registry's when the new folder is the registry home).
  bool target_was_home = false;
};

// Reads the records and decides; writes nothing. Both paths must be clean absolute paths (the
// registration refusal otherwise); an unreadable record is its read error.
IoResult<HomeMovePlan> plan_home_move(std::string_view from, std::string_view to);

// Creates the new home's private folders when missing, locks the three homes (failing at once
// when a daemon or a registration holds one), decides again under the locks and, for a move that
// follows, writes the descriptor with the new home into the new folder and the registry home.
// A plan other than Follows, Unregistered or AlreadyThere is the registration refusal.
IoResult<HomeMove> move_home_registration(std::string_view from, std::string_view to);

}  // namespace zelk::bridge::registration
