// The interactive user's session, where the desktop program belongs. On
// Linux: logind's active session on seat0, and the user's own service
// manager to start programs in it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "common/result.h"

namespace brolt {

inline constexpr const char* kNoActiveSession = "No active console session found";

struct ActiveSession {
  std::string id;
  uid_t uid = 0;
};

class UserSessions {
 public:
  virtual ~UserSessions() = default;
  // An error (kNoActiveSession) when nobody is on the console.
  virtual Result<ActiveSession> active_session() = 0;
};

std::unique_ptr<UserSessions> make_user_sessions();

}  // namespace brolt
