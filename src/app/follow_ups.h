// The follow-ups of every recorded run as this program implements them: the notification
// and the metrics push (and the test-management pushes), registered once at start-up with
// runs::set_follow_ups.
#pragma once

namespace app {

void register_follow_ups();

}  // namespace app
