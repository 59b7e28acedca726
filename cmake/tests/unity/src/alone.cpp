// Another target's source: its names never share a batch with those of the target "game".
namespace game {
namespace {
constexpr float kScale = 5.0f;
struct Cache {};
}  // namespace
}  // namespace game
