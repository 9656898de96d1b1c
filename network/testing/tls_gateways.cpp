#include "network/testing/tls_gateways.h"

#include "common/settings.h"

namespace velmora::testing {

std::optional<TlsGateways> TlsGateways::FromEnvironment() {
    TlsGateways g;
    const bool all = common::read_setting("VELMORA_TEST_CA_FILE", &g.caFile) &&
                     common::read_setting("VELMORA_TEST_TLS_TRUSTED", &g.trusted) &&
                     common::read_setting("VELMORA_TEST_TLS_UNTRUSTED", &g.untrusted) &&
                     common::read_setting("VELMORA_TEST_TLS_WRONG_NAME", &g.wrongName) &&
                     common::read_setting("VELMORA_TEST_PLAIN", &g.plain) &&
                     common::read_setting("VELMORA_TEST_TLS_TRUSTED_RECORD", &g.trustedRecord) &&
                     common::read_setting("VELMORA_TEST_PLAIN_RECORD", &g.plainRecord) &&
                     common::read_setting("VELMORA_TEST_TLS_TRUSTED_OUTPUT", &g.trustedOutput) &&
                     common::read_setting("VELMORA_TEST_PLAIN_OUTPUT", &g.plainOutput) &&
                     common::read_setting("VELMORA_TEST_STRANGER_CA_FILE", &g.strangerCaFile);
    if (!all) return std::nullopt;
    return g;
}

}  // namespace velmora::testing
