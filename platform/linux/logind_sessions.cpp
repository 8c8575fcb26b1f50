/*
 * Asks logind which session is active on seat0 and returns it with its user id, or a failure when
 * there is none.
 */
#include <systemd/sd-login.h>

#include <cstdlib>

#include "platform/user_session.h"

namespace brolt {
namespace {

class LogindSessions final : public UserSessions {
 public:
  Result<ActiveSession> active_session() override {
    char* session = nullptr;
    uid_t uid = 0;
    if (sd_seat_get_active("seat0", &session, &uid) < 0 || !session) return fail(kNoActiveSession);
    ActiveSession s{session, uid};
    // sd-login allocates this string and leaves freeing it to the caller.
    std::free(session);
    return s;
  }
};

}  // namespace

std::unique_ptr<UserSessions> make_user_sessions() { return std::make_unique<LogindSessions>(); }

}  // namespace brolt
