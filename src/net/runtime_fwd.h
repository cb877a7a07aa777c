// The async runtime declared ahead, for headers that only pass it by reference (the whole
// class is net/runtime.h).
#pragma once

namespace net {
class Runtime;
}  // namespace net
