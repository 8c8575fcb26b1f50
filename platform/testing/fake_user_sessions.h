// A console session answered by the test.
#pragma once

#include "platform/user_session.h"

namespace brolt {

class FakeUserSessions final : public UserSessions {
 public:
  Result<ActiveSession> answer = fail(kNoActiveSession);
  Result<ActiveSession> active_session() override { return answer; }
};

}  // namespace brolt
