/*
 * Answers the runner's `SignedInAccount` questions by forwarding each one to the shared session
 * manager, so nothing is cached and an answer reflects the manager's state at that moment.
 */
#include "automation_keys/session_account.hpp"

#include "session/manager.hpp"

namespace zelk::desktop::automation_keys {
namespace {

class SessionAccount final : public SignedInAccount {
 public:
  explicit SessionAccount(std::shared_ptr<session::SessionManager> sessions) : sessions_(std::move(sessions)) {}
  bool is_loaded() const override { return sessions_->is_loaded(); }
  std::optional<IdentityRevision> identity() const override {
    auto identity = sessions_->signed_in_identity();
    if (!identity) return std::nullopt;
    // Principal and revision come from the same read; a revision fetched by a second call could
    // belong to a newer identity.
    const auto& p = identity->principal;
    return IdentityRevision{Context{p.user_id, p.workspace_id, p.device_id, p.device_sign_pub}, identity->revision};
  }

 private:
  std::shared_ptr<session::SessionManager> sessions_;
};

}  // namespace

std::shared_ptr<SignedInAccount> session_account(std::shared_ptr<session::SessionManager> sessions) {
  return std::make_shared<SessionAccount>(std::move(sessions));
}

}  // namespace zelk::desktop::automation_keys
