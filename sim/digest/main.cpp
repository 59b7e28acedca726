#include <cinttypes>
#include <cstdio>
#include <map>
#include <string>

#include "digest.h"

namespace veltrock::digest {
namespace {
std::map<std::string, Section>& sections() {
    static std::map<std::string, Section> all;
    return all;
}
}  // namespace

Register::Register(const char* name, Section section) { sections().emplace(name, std::move(section)); }

}  // namespace veltrock::digest

int main() {
    using namespace veltrock::digest;
    for (const auto& entry : sections()) {
        // A named capture rather than a structured binding, which clang 14 cannot capture.
        const std::string& name = entry.first;
        entry.second([&name](const std::string& item, std::uint64_t d) {
            std::printf("%s.%s %016" PRIx64 "\n", name.c_str(), item.c_str(), d);
        });
    }
    return 0;
}
