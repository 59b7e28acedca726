// The keyboard in the menu: Escape over a running game, and typing and pasting into the focused
// text field.
#include "client/menus/menu.h"
#include "client/menus/menu_internal.h"
#include "client/session/engine_names.h"
#include "engine/clipboard.h"
#include "engine/events.h"
#include "engine/input.h"
#include "engine/time.h"
#include "engine/ui_text.h"
#include "net/utf8.h"

namespace veltrock::menu {

namespace detail {

std::u32string trimmed(std::string_view text) {
    std::u32string chars = engine::ui::decode_utf8(text);
    std::size_t begin = 0, end = chars.size();
    while (begin < end && net::is_unicode_space(chars[begin])) ++begin;
    while (end > begin && net::is_unicode_space(chars[end - 1])) --end;
    return chars.substr(begin, end - begin);
}

std::string encode_utf8(std::u32string_view chars) {
    std::string out;
    for (char32_t c : chars) net::append_utf8(out, c);
    return out;
}

bool is_ascii_alnum(char32_t c) {
    return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9');
}

void set_game_paused(World& world, bool paused) {
    if (engine::Time* time = world.get_resource_mut<engine::Time>()) time->set_paused(paused);
}

}  // namespace detail

namespace {

using net::append_utf8;
using detail::is_ascii_alnum;

bool escape_pressed(const World& w) {
    const auto* keys = w.get_resource<engine::ButtonInput<engine::KeyCode>>();
    return keys && keys->just_pressed(engine::KeyCode::Escape);
}

// Code points of well-formed UTF-8 (continuation bytes are not counted).
std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char b : s) n += (b & 0xC0) != 0x80;
    return n;
}

void pop_char(std::string& s) {
    while (!s.empty()) {
        const unsigned char b = static_cast<unsigned char>(s.back());
        s.pop_back();
        if ((b & 0xC0) != 0x80) return;
    }
}

// Control characters (below U+0020 and U+007F to U+009F) are not typed into a name.
bool printable(char32_t c) {
    return (c >= 0x20 && c <= 0x7E) || c >= 0xA0;
}

struct Field {
    std::string& text;
    std::size_t limit;
    bool is_name;

    bool typed_ok(char32_t c) const { return is_name ? printable(c) : is_ascii_alnum(c); }
    bool pasted_ok(char32_t c) const { return is_ascii_alnum(c) || (is_name && c == U' '); }
    bool full() const { return char_count(text) >= limit; }
};

void paste_into(Field& field, const World& w) {
    const engine::Clipboard* clipboard = w.get_resource<engine::Clipboard>();
    const std::optional<std::string> text = clipboard ? clipboard->get_text() : std::nullopt;
    if (!text) return;
    for (char32_t c : detail::trimmed(*text)) {
        if (field.full()) return;
        if (field.pasted_ok(c)) append_utf8(field.text, c);
    }
}

void type_into(Field& field, const std::string& text) {
    for (char32_t c : engine::ui::decode_utf8(text))
        if (field.typed_ok(c) && !field.full()) append_utf8(field.text, c);
}

bool is_paste_key(const engine::KeyEvent& ev) {
    return ev.logical.kind == engine::LogicalKey::Kind::Character &&
           (ev.logical.character == "v" || ev.logical.character == "V");
}

// Applies one key press; false once the field has lost the focus.
bool apply_key(const engine::KeyEvent& ev, bool ctrl, Field& field, MenuState& s, const World& w) {
    using engine::NamedKey;
    if (ev.logical.is(NamedKey::Enter) || ev.logical.is(NamedKey::Escape)) {
        s.focus = MenuFocus::None;
        return false;
    }
    if (ev.logical.is(NamedKey::Backspace)) {
        pop_char(field.text);
    } else if (ctrl && is_paste_key(ev)) {
        paste_into(field, w);
    } else if (!ctrl && ev.text) {
        type_into(field, *ev.text);
    }
    return true;
}

}  // namespace

void toggle_game_menu(engine::SystemContext& ctx) {
    World& w = ctx.world();
    const detail::SessionView session = detail::session_view(w);
    MenuState* s = w.get_resource_mut<MenuState>();
    MenuOpen* open = w.get_resource_mut<MenuOpen>();
    if (!s || !open || !session.exists || session.backdrop || !escape_pressed(w)) return;
    if (s->focus != MenuFocus::None || s->page == MenuPage::GameOver) return;
    if (open->value) {
        open->value = false;
        detail::set_game_paused(w, false);
        return;
    }
    s->page = MenuPage::InGameMenu;
    open->value = true;
    if (!session.networked) detail::set_game_paused(w, true);
}

void edit_menu_text(engine::SystemContext& ctx) {
    World& w = ctx.world();
    auto& cursor = ctx.local<engine::EventCursor<engine::KeyEvent>>();
    const auto* events = w.get_resource<engine::Events<engine::KeyEvent>>();
    if (!events) return;
    const MenuOpen* open = w.get_resource<MenuOpen>();
    const MenuState* state = w.get_resource<MenuState>();
    if (!open || !open->value || !state || state->focus == MenuFocus::None) {
        (void)events->read(cursor);
        return;
    }
    const auto* keys = w.get_resource<engine::ButtonInput<engine::KeyCode>>();
    const bool ctrl =
        keys && keys->any_pressed({engine::KeyCode::ControlLeft, engine::KeyCode::ControlRight});
    MenuState* s = nullptr;
    std::optional<Field> field;
    std::string before;
    for (const engine::KeyEvent& ev : events->read(cursor)) {
        if (ev.state != engine::ButtonState::Pressed) continue;
        if (!s) {
            s = &w.resource_mut<MenuState>();
            const bool is_name = s->focus == MenuFocus::Name;
            field.emplace(
                Field{is_name ? s->name : s->code, is_name ? kNameLimit : kCodeLimit, is_name});
            before = field->text;
        }
        // Whatever follows Enter or Escape in the same frame was typed with no field focused.
        if (!apply_key(ev, ctrl, *field, *s, w)) break;
    }
    if (field && field->text != before) detail::field_changed(*s);
}

}  // namespace veltrock::menu
