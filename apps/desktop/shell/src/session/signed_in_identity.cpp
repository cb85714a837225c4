/*
 * Reports who is signed in with a revision that rises when a seen identity is lost or replaced,
 * all under one hold of the state lock so both belong together.
 */
#include "session/manager.hpp"

namespace zelk::desktop::session {

std::optional<SignedInIdentity> SessionManager::signed_in_identity() {
  auto guard = state_lock_.lock();
  const EventsPrincipal principal = decide_principal(state_);
  const auto* known = std::get_if<PrincipalKnown>(&principal);
  if (!known) {
    if (state_.identity_seen) {
      state_.identity_seen.reset();
      ++state_.identity_revision;
    }
    return std::nullopt;
  }
  if (!state_.identity_seen || !(*state_.identity_seen == *known)) {
    // A first sighting keeps the revision, because the loss before it was already counted: seeing
    // A, none, then B gives 0, 1, 1.
    if (state_.identity_seen) ++state_.identity_revision;
    state_.identity_seen = *known;
  }
  return SignedInIdentity{*known, state_.identity_revision};
}

}  // namespace zelk::desktop::session
