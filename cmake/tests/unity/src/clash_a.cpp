// A source of a target whose sources break the batching rule; the check names every fault.

namespace game {

using namespace std::chrono_literals;     // literals only: allowed
using Clock = std::chrono::steady_clock;  // written alike in clash_b.cpp: allowed
using std::min;                           // the same using-declaration twice: allowed

namespace {

constexpr float kScale = 2.0f;  // clash_b.cpp: the same name in the same namespace

struct Cache {  // clash_b.cpp defines a struct of this name outside an anonymous namespace
    int size = 0;
};

float helper(float x) {
    return x * kScale;
}  // clash_b.cpp: an overload in a batch

}  // namespace

// External definitions of the same name are overloads (or the linker's to refuse).
void draw(int) {}

void Cache_user::run() {
    helper(1.0f);
}  // defined out of line: no name of this file's

const char* kText = "namespace fake { int kScale; }";  // text in a literal is no code

}  // namespace game
