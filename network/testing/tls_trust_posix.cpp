#include "network/testing/tls_gateways.h"

namespace velmora::testing {

ScopedTrustedCa::ScopedTrustedCa(const std::string&) {}

ScopedTrustedCa::~ScopedTrustedCa() = default;

}  // namespace velmora::testing
