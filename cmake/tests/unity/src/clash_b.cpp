// The other half of the faults of clash_a.cpp.

namespace game {

using Clock = std::chrono::steady_clock;
using std::min;

using namespace other;  // a directive at namespace scope

static const float kScale = 3.0f;

struct Cache {
    long bytes = 0;
};

inline double helper(double x) {
    return x;
}

void draw(float) {}

namespace detail {
constexpr int kDepth = 1;  // another namespace than apart.cpp's kDepth: allowed
}

void run_all() {
    using namespace std;  // inside a function: allowed
    auto f = [] { return 1; };
    (void)f;
}

}  // namespace game
