// The overlay's three entities, the page rebuild on a changed view hash, the version box and the
// per-frame button tint.
#include <bit>
#include <cstring>

#include "client/menus/hud.h"
#include "client/menus/menu.h"
#include "client/menus/menu_internal.h"
#include "client/session/engine_names.h"
#include "engine/log.h"

namespace veltrock::menu {

namespace {

// SipHash with one compression and three finalisation rounds, fed incrementally.
class SipHasher13 {
  public:
    // Bytes gather in tail_ from the lowest up, and each full eight are mixed in as one word.
    // Splitting the input over several calls therefore gives the same hash as one call with the
    // joined bytes.
    void write(const void* data, std::size_t size) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        for (std::size_t i = 0; i < size; ++i) {
            tail_ |= static_cast<std::uint64_t>(p[i]) << (8 * (length_ % 8));
            if (++length_ % 8 == 0) {
                compress(tail_);
                tail_ = 0;
            }
        }
    }
    void u8(std::uint8_t v) { write(&v, 1); }
    void u32(std::uint32_t v) { little_endian(v); }
    void u64(std::uint64_t v) { little_endian(v); }
    // The text's bytes and one 0xFF, which no UTF-8 text holds.
    void text(std::string_view s) {
        write(s.data(), s.size());
        u8(0xFF);
    }
    std::uint64_t finish() {
        // The last word holds the up to seven bytes left over and, in its top byte, the length
        // modulo 256. After 10 bytes, 8 have been mixed in, 2 sit at the bottom and the top byte
        // is 10. This alters the state, so a hasher is finished once.
        compress(tail_ | (static_cast<std::uint64_t>(length_ & 0xff) << 56));
        v_[2] ^= 0xff;
        for (int i = 0; i < 3; ++i) round();
        return v_[0] ^ v_[1] ^ v_[2] ^ v_[3];
    }

  private:
    template <class T>
    void little_endian(T v) {
        // Taking the bytes out by shifts gives the same order, and so the same hash, on any
        // machine.
        std::uint8_t bytes[sizeof(T)];
        for (std::size_t i = 0; i < sizeof(T); ++i)
            bytes[i] = static_cast<std::uint8_t>(v >> (8 * i));
        write(bytes, sizeof(T));
    }
    void compress(std::uint64_t m) {
        v_[3] ^= m;
        round();
        v_[0] ^= m;
    }
    void round() {
        v_[0] += v_[1];
        v_[1] = std::rotl(v_[1], 13) ^ v_[0];
        v_[0] = std::rotl(v_[0], 32);
        v_[2] += v_[3];
        v_[3] = std::rotl(v_[3], 16) ^ v_[2];
        v_[0] += v_[3];
        v_[3] = std::rotl(v_[3], 21) ^ v_[0];
        v_[2] += v_[1];
        v_[1] = std::rotl(v_[1], 17) ^ v_[2];
        v_[2] = std::rotl(v_[2], 32);
    }
    // Keys zero: the initial state is the constants alone.
    std::uint64_t v_[4] = {0x736f6d6570736575ull, 0x646f72616e646f6dull, 0x6c7967656e657261ull,
                           0x7465646279746573ull};
    // Bytes not yet mixed in; bits above the filled ones must be zero, as write() merges with OR.
    std::uint64_t tail_ = 0;
    std::size_t length_ = 0;
};

// The flag goes in before the value, so an empty optional and one holding 0 hash differently.
template <class T>
void optional_u64(SipHasher13& h, const std::optional<T>& v) {
    h.u64(v ? 1 : 0);
    if (v) h.u64(static_cast<std::uint64_t>(*v));
}

}  // namespace

// Condenses what the pages draw from into one number, so that a frame can tell cheaply whether to
// rebuild. A new field that a page shows must be added here, or its change won't appear.
// shown_hash stays out: it stores this result, and feeding it back in would make the hash differ
// after each rebuild.
std::uint64_t menu_view_hash(const MenuState& s, std::optional<std::uint32_t> newer) {
    SipHasher13 h;
    h.u64(static_cast<std::uint64_t>(s.page));
    h.text(s.name);
    h.text(s.code);
    h.u64(s.focus == MenuFocus::None ? 0 : 1);
    if (s.focus != MenuFocus::None) h.u64(static_cast<std::uint64_t>(s.focus));
    h.text(s.status);
    h.u8(s.is_host ? 1 : 0);
    h.u64(s.own_code ? 1 : 0);
    if (s.own_code) h.text(*s.own_code);
    // The count keeps the names apart from the pings that follow, and the end byte in text() keeps
    // "ab", "c" apart from "a", "bc".
    h.u64(s.lobby_names.size());
    for (const std::string& n : s.lobby_names) h.text(n);
    h.u64(s.lobby_pings.size());
    for (std::uint32_t p : s.lobby_pings) h.u32(p);
    optional_u64(h, s.own_index);
    // Whether there is a network role is enough, since the pages test s.net for presence and
    // nothing more.
    h.u8(s.net ? 1 : 0);
    h.u64(newer ? 1 : 0);
    if (newer) h.u32(*newer);
    return h.finish();
}

std::optional<std::uint32_t> newer_version(const std::optional<net::VersionInfo>& latest) {
    // Strictly greater: an equal or lower number gives nothing, as does a check with no result
    // yet.
    if (latest && latest->number > net::GAME_VERSION) return latest->number;
    return std::nullopt;
}

namespace detail {

std::uint64_t siphash13(std::string_view bytes) {
    SipHasher13 h;
    h.write(bytes.data(), bytes.size());
    return h.finish();
}

// The despawns are queued, so the child list isn't changed while the loop walks it. The parent
// stays and can be filled again.
void despawn_children(Commands& commands, World& world, Entity parent) {
    for (Entity child : world.children(parent)) commands.entity(child).despawn_recursive();
}

}  // namespace detail

// Spawns the frame that lasts: the full-screen root, the centred body and the version box.
// Rebuilds replace the children of the last two, while showing or hiding the menu touches the root
// alone.
void spawn_menu_root(engine::SystemContext& ctx) {
    Commands& c = ctx.commands();
    ui::Node root;
    root.width = ui::percent(100);
    root.height = ui::percent(100);
    root.position_type = ui::PositionType::Absolute;
    root.align_items = ui::AlignItems::Center;
    root.justify_content = ui::JustifyContent::Center;
    const Entity r =
        c.spawn(MenuRoot{}, root, ui::BackgroundColor{Color::srgb_u8(28, 38, 28, 0.25f)},
                ui::Interaction::None, ui::GlobalZIndex{100})
            .id();
    ui::Node body;
    body.flex_direction = ui::FlexDirection::Column;
    body.align_items = ui::AlignItems::Center;
    body.min_width = ui::px(460);
    body.max_width = ui::px(700);
    body.padding = ui::UiRect::axes(ui::px(36), ui::px(28));
    body.row_gap = ui::px(12);
    body.border = ui::UiRect::all(ui::px(2));
    c.spawn(MenuBody{}, body, ui::BackgroundColor{dark_brown(0.8f)}, ui::BorderColor{cream(0.18f)},
            ui::BorderRadius::all(22))
        .set_parent(r);
    ui::Node box;
    // Absolute placement takes the box out of the root's centring, so it stays in the corner and
    // doesn't push the body aside.
    box.position_type = ui::PositionType::Absolute;
    box.right = ui::px(18);
    box.bottom = ui::px(16);
    box.max_width = ui::px(340);
    box.flex_direction = ui::FlexDirection::Column;
    box.padding = ui::UiRect::axes(ui::px(16), ui::px(12));
    box.row_gap = ui::px(4);
    c.spawn(VersionBox{}, box, ui::BackgroundColor{dark_brown(0.72f)}, ui::BorderRadius::all(14))
        .set_parent(r);
}

void build_version_box(Commands& c, Entity box, const std::optional<net::VersionInfo>& latest) {
    using detail::spawn_text;
    using detail::TextLook;
    spawn_text(c, box, "Cragwend",
               TextLook{hud::kFontSemiBold, 17, cream(), std::nullopt, std::nullopt});
    spawn_text(c, box, fmt::format("Version {}", net::format_version(net::GAME_VERSION)),
               TextLook{hud::kFontMedium, 14, cream(0.85f), std::nullopt, std::nullopt});
    // Until the check has an answer the box shows the running version and nothing about newer
    // ones.
    if (!latest) return;
    if (latest->number < 10) {
        spawn_text(c, box, "Up to date",
                   TextLook{hud::kFontMedium, 13, cream(0.85f), std::nullopt, std::nullopt});
        return;
    }
    spawn_text(c, box, fmt::format("Version {} is out!", net::format_version(latest->number)),
               TextLook{hud::kFontSemiBold, 15, amber(), std::nullopt, std::nullopt});
    if (!latest->message.empty())
        spawn_text(c, box, latest->message,
                   TextLook{hud::kFontMedium, 13, cream(0.85f), std::nullopt, std::nullopt});
    // spawn_menu_button has no margin setting, so a wrapper node provides the extra space above.
    ui::Node holder;
    holder.margin.top = ui::px(4);
    spawn_menu_button(c, detail::spawn_node(c, box, holder), "Download it", MenuAction::Download,
                      ButtonStyle::Primary);
}

namespace {

// Gives nothing for two or more matches as well as for none, so callers don't act on an arbitrary
// one.
template <class Marker>
std::optional<Entity> single(World& w) {
    std::optional<Entity> found;
    for (auto [e, m] : w.query<const Marker>()) {
        if (found) return std::nullopt;
        found = e;
    }
    return found;
}

}  // namespace

void rebuild_menu_page(engine::SystemContext& ctx) {
    World& w = ctx.world();
    const MenuState* state = w.get_resource<MenuState>();
    const std::optional<Entity> box = single<VersionBox>(w);
    const std::optional<Entity> body = single<MenuBody>(w);
    if (!state || !box || !body) return;
    // A closed menu isn't rebuilt and keeps its old hash, so changes made meanwhile are picked up
    // on the first frame it is open again.
    if (const MenuOpen* open = w.get_resource<MenuOpen>(); !open || !open->value) return;
    const VersionCheck* check = w.get_resource<VersionCheck>();
    static const std::optional<net::VersionInfo> kNoResult;
    const std::optional<net::VersionInfo>& latest = check ? check->latest : kNoResult;
    const std::optional<std::uint32_t> newer = newer_version(latest);
    const std::uint64_t hash = menu_view_hash(*state, newer);
    if (state->shown_hash == hash) return;
    MenuState& s = w.resource_mut<MenuState>();
    // Stored before building, so the next frame with the same state stops at the test above.
    // Without it the page would be torn down and spawned anew each frame.
    s.shown_hash = hash;
    Commands& c = ctx.commands();
    // The old children are looked up and queued for removal before new ones are queued, so the
    // removal can't catch the fresh page.
    detail::despawn_children(c, w, *box);
    build_version_box(c, *box, latest);
    detail::despawn_children(c, w, *body);
    build_menu(c, *body, s, newer, detail::session_view(w).networked);
}

void style_menu_buttons(engine::SystemContext& ctx) {
    World& w = ctx.world();
    const MenuOpen* open = w.get_resource<MenuOpen>();
    const engine::Visibility want =
        open && open->value ? engine::Visibility::Inherited : engine::Visibility::Hidden;
    if (const std::optional<Entity> root = single<MenuRoot>(w)) {
        const engine::Visibility* v = w.get<engine::Visibility>(*root);
        // Written only on a real change, here as in the loop below, so that quiet frames read the
        // components without touching them.
        if (v && *v != want) *w.get_mut<engine::Visibility>(*root) = want;
    }
    for (auto [e, look, interaction, bg] :
         w.query<const ButtonLook, const ui::Interaction, const ui::BackgroundColor>()) {
        // Any state other than None, a press included, shows the hover fill. The query needs
        // ButtonLook, so the text fields and the root, which has an Interaction too, keep their
        // own backgrounds.
        const Color wanted = interaction == ui::Interaction::None ? look.idle : look.hover;
        if (bg.color != wanted) w.get_mut<ui::BackgroundColor>(e)->color = wanted;
    }
}

}  // namespace veltrock::menu
