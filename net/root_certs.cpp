#include <cstddef>

#include "net/version.h"

namespace veltrock::net {

// Debian's ca-certificates bundle, embedded at build time.
extern const unsigned char kRootCerts[];
extern const std::size_t kRootCerts_size;

std::string_view builtin_root_certs() {
    return {reinterpret_cast<const char*>(kRootCerts), kRootCerts_size};
}

}  // namespace veltrock::net
