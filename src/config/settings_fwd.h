// The name of the settings object (config/settings.h), for headers that only pass it by
// reference.
#pragma once

namespace config {

class Settings;

}  // namespace config
