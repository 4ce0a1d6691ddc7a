// The stack's settings file: any text is taken or refused with a notice, and what is
// taken stays within the settings' own bounds.
#include <cstring>

#include "fuzz_support.h"
#include "platform/stack_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz::scratch_dir() + "tcp.cfg";
    fuzz::write_file(path, data, size);
    int result = vk::stack_config_load(path.c_str());
    FUZZ_CHECK(result == 0 || result == 2);
    const vk::StackConfig& c = vk::stack_config;
    FUZZ_CHECK(c.socket_delay >= 0 && c.inactive >= 0);
    FUZZ_CHECK(c.tls_implicit_count >= 0 && c.tls_implicit_count <= vk::max_tls_ports);
    FUZZ_CHECK(c.tls_starttls_count >= 0 && c.tls_starttls_count <= vk::max_tls_ports);
    for (int i = 0; i < c.tls_implicit_count; ++i)
        FUZZ_CHECK(c.tls_implicit[i] != 0);
    for (int i = 0; i < c.tls_starttls_count; ++i)
        FUZZ_CHECK(c.tls_starttls[i] != 0);
    // The texts kept are terminated within their fields.
    FUZZ_CHECK(std::memchr(c.host_name, 0, sizeof c.host_name) != nullptr);
    FUZZ_CHECK(std::memchr(c.tls_ca_file, 0, sizeof c.tls_ca_file) != nullptr);
    return 0;
}
