// Names that look like clashes and are none: other namespaces, a raw string, a comment.

namespace game::other {

constexpr int kScale = 4;  // game::other, not game
constexpr int kDepth = 2;

const char* kShader = R"(
  void main() { float helper = 1.0; }
)";

/* struct Cache { }; */

}  // namespace game::other
