// The dashboard's state declared ahead, for headers that only pass it by reference or
// shared pointer (the whole struct is dashboard/app_state.h).
#pragma once

namespace dashboard {
struct AppState;
}  // namespace dashboard
