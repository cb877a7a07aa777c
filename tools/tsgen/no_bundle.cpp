// The generator links the server's layers but serves nothing: an empty UI tree stands in
// for the one the build embeds.
#include "net/bundle.h"

namespace net::bundle_data {

constinit const BundleIndex kIndex{nullptr, 0, 0};

}  // namespace net::bundle_data
