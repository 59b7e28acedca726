// The widget builders and the seven pages. Everything here only queues spawns.
#include <array>
#include <string_view>
#include <utility>

#include "client/figures/palette.h"
#include "client/menus/hud.h"
#include "client/menus/menu.h"
#include "client/menus/menu_internal.h"
#include "client/session/engine_names.h"
#include "engine/log.h"

namespace veltrock::menu {

using detail::TextLook;

// The a argument is opacity from 0 to 1; hints and taglines pass 0.85. The channels are fractions
// here, while the srgb_u8 colours below take 0 to 255 but keep the fractional opacity.
engine::Color cream(float a) {
    return Color::srgb(1.0f, 0.98f, 0.94f, a);
}
engine::Color dark_brown(float a) {
    return Color::srgb_u8(43, 34, 25, a);
}
// Colours text and faint tints: status lines, the keys on the how-to-play page, the strip behind a
// new version. Button fills use button_amber at rest and light_amber under the pointer, so a
// change here leaves the buttons as they are.
engine::Color amber(float a) {
    return Color::srgb(1.0f, 0.82f, 0.45f, a);
}
engine::Color button_amber(float a) {
    return Color::srgb_u8(255, 181, 71, a);
}
engine::Color light_amber(float a) {
    return Color::srgb_u8(255, 196, 106, a);
}

namespace detail {

ui::TextShadow standard_shadow() {
    return ui::TextShadow{dark_brown(0.6f), {0.0f, 2.0f}};
}

// Children line up in the order they are attached, so the order of these calls in a page is its
// order on screen. An unset justify keeps the default of TextLayout, and an unset shadow adds no
// shadow component at all.
Entity spawn_text(Commands& commands, Entity parent, std::string text, const TextLook& look) {
    ui::TextLayout layout;
    if (look.justify) layout.justify = *look.justify;
    auto e = commands.spawn(ui::Text{std::move(text)}, ui::TextFont{look.font, look.size},
                            ui::TextColor{look.color}, layout);
    if (look.shadow) e.insert(*look.shadow);
    e.set_parent(parent);
    return e.id();
}

// The returned id is usable at once as the parent of further spawns, though the node itself is
// still queued. Without a background the node gets no colour component and serves purely for
// layout.
Entity spawn_node(Commands& commands, Entity parent, const ui::Node& node,
                  std::optional<Color> background) {
    auto e = commands.spawn(node);
    if (background) e.insert(ui::BackgroundColor{*background});
    e.set_parent(parent);
    return e.id();
}

}  // namespace detail

namespace {

using detail::spawn_node;
using detail::spawn_text;
using detail::standard_shadow;

// kFont1 carries headings and running text, kFont2 button labels, field text, keys and player
// names, and kFont3 the title alone.
constexpr ui::FontId kFont1 = hud::kFontMedium;
constexpr ui::FontId kFont2 = hud::kFontSemiBold;
constexpr ui::FontId kFont3 = hud::kFontBold;

// The braces fill TextLook by position, so its field order must stay font, size, colour, shadow,
// justification.
TextLook centred(ui::FontId font, float size, Color color) {
    return {font, size, color, standard_shadow(), ui::JustifyText::Center};
}
TextLook title_look() {
    return {kFont3, 56, cream(), ui::TextShadow{dark_brown(), {0.0f, 4.0f}}, std::nullopt};
}
TextLook heading_look() {
    return centred(kFont1, 22, cream());
}
TextLook card_heading_look() {
    return centred(kFont1, 17, cream());
}
TextLook tagline_look() {
    return centred(kFont1, 19, cream(0.85f));
}
TextLook hint_look(float size = 15) {
    return centred(kFont1, size, cream(0.85f));
}
TextLook status_look() {
    return centred(kFont1, 16, amber());
}
// A plain text: no shadow, no justification set.
TextLook plain(ui::FontId font, float size, Color color) {
    return {font, size, color, std::nullopt, std::nullopt};
}

// The two fills, idle and hover, end up in ButtonLook, where style_menu_buttons swaps them. Border
// and label colours are set once at the spawn and don't react to the pointer.
struct StyleColors {
    Color idle, hover, border, label;
};

// Back leaves the switch and takes the return below it, so a value outside the enum would get the
// same quiet look instead of running off the end of the function.
StyleColors style_colors(ButtonStyle style) {
    switch (style) {
        case ButtonStyle::Primary:
            return {button_amber(), light_amber(), dark_brown(), dark_brown()};
        case ButtonStyle::Secondary:
            return {dark_brown(0.55f), dark_brown(0.8f), cream(), cream()};
        case ButtonStyle::Back:
            break;
    }
    return {dark_brown(0.4f), dark_brown(0.65f), cream(0.55f), cream(0.8f)};
}

// The body's row gap of 12 still applies on both sides of this empty node, so a height of 6 puts
// 12 + 6 + 12 = 30 pixels between its neighbours, not 6.
void spacer(Commands& c, Entity body, float height) {
    ui::Node n;
    n.height = ui::px(height);
    spawn_node(c, body, n);
}

// spawn_menu_button sets no width, so this 320 pixel column supplies one for the stacked buttons.
// The name field has the same width and lines up with them.
Entity column_slot(Commands& c, Entity body) {
    ui::Node n;
    n.width = ui::px(320);
    n.flex_direction = ui::FlexDirection::Column;
    return spawn_node(c, body, n);
}

void slotted_button(Commands& c, Entity body, std::string label, MenuAction action,
                    ButtonStyle style) {
    spawn_menu_button(c, column_slot(c, body), std::move(label), action, style);
}

// The gap of 12 separates neighbours on a line, and wrapping moves a button that no longer fits to
// the next line instead of squeezing the row.
Entity button_row(Commands& c, Entity parent) {
    ui::Node n;
    n.column_gap = ui::px(12);
    n.flex_wrap = ui::FlexWrap::Wrap;
    n.align_items = ui::AlignItems::Center;
    n.justify_content = ui::JustifyContent::Center;
    return spawn_node(c, parent, n);
}

Entity card(Commands& c, Entity body) {
    ui::Node n;
    n.padding = ui::UiRect::axes(ui::px(18), ui::px(12));
    n.row_gap = ui::px(6);
    n.flex_direction = ui::FlexDirection::Column;
    n.align_items = ui::AlignItems::Center;
    const Entity e = spawn_node(c, body, n, dark_brown(0.55f));
    // spawn_node sets just the node and the background, so the rounding is added to the entity
    // afterwards.
    c.entity(e).insert(ui::BorderRadius::all(16));
    return e;
}

// A code wider than 440 pixels is cut off on screen by the clipping; the string itself is passed
// on whole.
void friend_code_cell(Commands& c, Entity parent, const std::string& code) {
    ui::Node n;
    n.max_width = ui::px(440);
    n.overflow = ui::Overflow::clip();
    spawn_text(c, spawn_node(c, parent, n), code, plain(kFont1, 13, cream()));
}

void status_line(Commands& c, Entity body, const MenuState& s) {
    // An empty text node would still cost one row gap in the body, so nothing is spawned for an
    // empty status.
    if (!s.status.empty()) spawn_text(c, body, s.status, status_look());
}

// The friend code card: heading, the code with Copy, and a hint.
void friend_code_card(Commands& c, Entity body, const std::string& code, std::string hint) {
    const Entity k = card(c, body);
    spawn_text(c, k, "Friend code", card_heading_look());
    const Entity row = button_row(c, k);
    friend_code_cell(c, row, code);
    // The button carries its action and not the code, so whoever handles Copy has to find the text
    // itself.
    spawn_menu_button(c, row, "Copy", MenuAction::Copy, ButtonStyle::Secondary);
    spawn_text(c, k, std::move(hint), hint_look());
}

void main_page(Commands& c, Entity body, const MenuState& s, std::optional<std::uint32_t> newer) {
    spawn_text(c, body, "Climb the mountain together.", tagline_look());
    // newer is set when newer_version found a higher number than the running game's; otherwise the
    // strip is left out and the page closes up.
    if (newer) {
        ui::Node n;
        n.padding = ui::UiRect::axes(ui::px(14), ui::px(8));
        n.column_gap = ui::px(10);
        n.align_items = ui::AlignItems::Center;
        const Entity row = spawn_node(c, body, n, amber(0.16f));
        c.entity(row).insert(ui::BorderRadius::all(12));
        spawn_text(c, row, fmt::format("Version {} is out", net::format_version(*newer)),
                   plain(kFont2, 16, amber()));
        spawn_menu_button(c, row, "Download", MenuAction::Download, ButtonStyle::Secondary);
    }
    spacer(c, body, 6);
    slotted_button(c, body, "Play", MenuAction::Play, ButtonStyle::Primary);
    slotted_button(c, body, "Play with friends", MenuAction::PlayWithFriends,
                   ButtonStyle::Secondary);
    slotted_button(c, body, "How to play", MenuAction::HowToPlay, ButtonStyle::Secondary);
    slotted_button(c, body, "Quit", MenuAction::Quit, ButtonStyle::Back);
    status_line(c, body, s);
}

void play_with_friends_page(Commands& c, Entity body, const MenuState& s) {
    spawn_text(c, body, "Play with friends", heading_look());
    spawn_text(c, body, "Your name", hint_look());
    // Focus lives in MenuState, not in the field entity, so it survives the page being torn down
    // and built again while the player types.
    spawn_text_field(c, body, MenuAction::FocusName, s.name, s.focus == MenuFocus::Name,
                     "Your name", 320, 18);
    spacer(c, body, 6);
    slotted_button(c, body, "Host a game", MenuAction::Host, ButtonStyle::Primary);
    slotted_button(c, body, "Join a game", MenuAction::JoinGame, ButtonStyle::Secondary);
    slotted_button(c, body, "Back", MenuAction::Back, ButtonStyle::Back);
    spawn_text(c, body,
               "Host, then send your friends the code. They can join any time, even mid-game.",
               hint_look(14));
    status_line(c, body, s);
}

// The array size is fixed: a tenth pair needs the 9 raised, and with fewer pairs the rest would be
// empty and show as blank rows.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kHowToPlay{{
    {"WASD, Shift, Space", "move, run, jump"},
    {"Mouse, wheel", "look, zoom"},
    {"E / Q", "pick up / drop the pole or the rope"},
    {"Pole", "run forward to lower it, click to plant, hold to ride over"},
    {"Rope", "scroll for the grappling hook; hold left click to swing, let go to throw"},
    {"Thrown rope", "left click pulls in, right click lets out; on it: climb up / down"},
    {"Hold back + pull", "dig in to haul a friend up"},
    {"C, H", "get on the rope; call a buddy to hold it"},
    {"R, Tab, Esc", "back to the start, players, menu"},
}};

// Fixed cell widths make the rows line up like a table without a grid: 170 for the key, a gap of
// 14 and 410 for the text come to 594, which fits the row's 600.
void how_to_play_row(Commands& c, Entity body, std::string_view key, std::string_view what) {
    ui::Node row;
    row.width = ui::px(600);
    row.column_gap = ui::px(14);
    const Entity r = spawn_node(c, body, row);
    ui::Node key_cell;
    key_cell.width = ui::px(170);
    // The key sits against the right edge of its cell, next to its explanation; the right
    // justification does the same for a key that breaks over two lines.
    key_cell.justify_content = ui::JustifyContent::End;
    spawn_text(c, spawn_node(c, r, key_cell), std::string(key),
               {kFont2, 15, amber(), std::nullopt, ui::JustifyText::Right});
    ui::Node what_cell;
    what_cell.width = ui::px(410);
    spawn_text(c, spawn_node(c, r, what_cell), std::string(what), plain(kFont1, 15, cream()));
}

void how_to_play_page(Commands& c, Entity body) {
    spawn_text(c, body, "How to play", heading_look());
    for (const auto& [key, what] : kHowToPlay) how_to_play_row(c, body, key, what);
    spacer(c, body, 4);
    slotted_button(c, body, "Back", MenuAction::Back, ButtonStyle::Back);
}

void join_page(Commands& c, Entity body, const MenuState& s) {
    spawn_text(c, body, "Paste the friend code your host sent you", heading_look());
    const Entity field_row = button_row(c, body);
    spawn_text_field(c, field_row, MenuAction::FocusCode, s.code, s.focus == MenuFocus::Code,
                     "Friend code", 420, 14);
    spawn_menu_button(c, field_row, "Paste", MenuAction::Paste, ButtonStyle::Secondary);
    status_line(c, body, s);
    const Entity buttons = button_row(c, body);
    // While a network role exists the button changes its label and fades to the Back style, but it
    // still carries Join. Ignoring a second press is therefore up to the action's handler, not to
    // this page.
    if (s.net)
        spawn_menu_button(c, buttons, "Connecting...", MenuAction::Join, ButtonStyle::Back);
    else
        spawn_menu_button(c, buttons, "Join", MenuAction::Join, ButtonStyle::Primary);
    spawn_menu_button(c, buttons, "Back", MenuAction::Back, ButtonStyle::Back);
}

// The player's index picks the palette row, so lobby order decides the colour. The index is
// narrowed to 8 bits, and each channel is scaled from 0-255 to 0-1: 51 becomes 0.2.
Color jacket_color(std::size_t player) {
    const character::Rgb8 rgb =
        character::rgb8(character::PlayerPalette::row(static_cast<std::uint8_t>(player)).jacket);
    return Color::srgb(rgb.r / 255.0f, rgb.g / 255.0f, rgb.b / 255.0f, 1.0f);
}

void players_card(Commands& c, Entity body, const MenuState& s) {
    const Entity k = card(c, body);
    spawn_text(c, k, "Players", card_heading_look());
    // The same index picks the name, the ping and the jacket colour, so the lobby lists have to
    // stay in one order.
    for (std::size_t i = 0; i < s.lobby_names.size(); ++i)
        spawn_text(c, k, lobby_line(s, i),
                   {kFont2, 19, jacket_color(i), standard_shadow(), std::nullopt});
    const std::size_t n = s.lobby_names.size();
    // One name or none gives the waiting hint. From two names on, the host sees the count until
    // the lobby is full; a guest, or the host of a full lobby, gets no hint.
    if (n < 2)
        spawn_text(c, k, "waiting for a friend to join...", hint_look());
    else if (s.is_host && n < kLobbyLimit)
        spawn_text(c, k, fmt::format("{} of {}: more friends can still join", n, kLobbyLimit),
                   hint_look());
}

void lobby_page(Commands& c, Entity body, const MenuState& s) {
    // A role that ended before the code came opens nothing: its failure's text is the status.
    if (s.is_host && !s.own_code && s.net)
        spawn_text(c, body, "Opening the lobby...", centred(kFont1, 18, cream()));
    else if (s.is_host && s.own_code)
        friend_code_card(c, body, *s.own_code,
                         "Send this to your friends. Start when everyone's in.");
    players_card(c, body, s);
    status_line(c, body, s);
    const Entity row = button_row(c, body);
    // With fewer than two names the host's button takes the quiet Back style but still sends
    // Start, so the look alone doesn't block starting. Guests get a text in its place.
    if (s.is_host)
        spawn_menu_button(c, row, "Start the game", MenuAction::Start,
                          s.lobby_names.size() >= 2 ? ButtonStyle::Primary : ButtonStyle::Back);
    else
        spawn_text(c, row, "Waiting for the host to start the game.", centred(kFont1, 17, cream()));
    spawn_menu_button(c, row, "Leave", MenuAction::Leave, ButtonStyle::Back);
}

void in_game_page(Commands& c, Entity body, const MenuState& s, bool networked) {
    spawn_text(c, body, networked ? "The game carries on while this is open." : "Paused",
               heading_look());
    // A host who has a code can still let friends in, so the card is shown again here. The status
    // goes with it, as the place where a press of Copy can be answered; alone or as a guest the
    // page shows no status.
    if (networked && s.is_host && s.own_code) {
        friend_code_card(c, body, *s.own_code,
                         "More friends can join the game under way with this.");
        if (!s.status.empty()) spawn_menu_note(c, body, s.status, 16, amber());
    }
    const Entity row = button_row(c, body);
    spawn_menu_button(c, row, "Resume", MenuAction::Resume, ButtonStyle::Primary);
    spawn_menu_button(c, row, "Leave the game", MenuAction::Leave, ButtonStyle::Secondary);
}

void game_over_page(Commands& c, Entity body, const MenuState& s) {
    spawn_text(c, body, "Game over", heading_look());
    // handle_connection_loss copies the session's game-over text into the status before it opens
    // this page, so this line gives the reason the game ended.
    status_line(c, body, s);
    spawn_menu_button(c, body, "Main menu", MenuAction::Leave, ButtonStyle::Primary);
}

}  // namespace

// Spawns the button and its label as two entities, the label a child of the button. MenuButton
// tells the handler what a press means, and ButtonLook keeps both fills so that style_menu_buttons
// can tint without knowing the style.
void spawn_menu_button(Commands& c, Entity parent, std::string label, MenuAction action,
                       ButtonStyle style) {
    const bool primary = style == ButtonStyle::Primary;
    const StyleColors colors = style_colors(style);
    ui::Node n;
    n.padding = primary ? ui::UiRect::axes(ui::px(34), ui::px(10))
                        : ui::UiRect::axes(ui::px(20), ui::px(9));
    n.border = ui::UiRect::all(ui::px(2));
    n.justify_content = ui::JustifyContent::Center;
    // The radius of 999 is far more than half the height of a button, which rounds the ends into a
    // pill at either size.
    auto button = c.spawn(ui::Button{}, n, ui::BackgroundColor{colors.idle},
                          ui::BorderColor{colors.border}, ui::BorderRadius::all(999),
                          ButtonLook{colors.idle, colors.hover}, MenuButton{action});
    button.set_parent(parent);
    spawn_text(c, button.id(), std::move(label),
               plain(kFont2, primary ? 22.0f : 17.0f, colors.label));
}

// A field is a button whose action asks for focus; the typing is done elsewhere on MenuState, and
// the page is rebuilt to show it. It has no ButtonLook, so the hover tint passes it by and the
// border marks the focus instead.
void spawn_text_field(Commands& c, Entity parent, MenuAction action, const std::string& value,
                      bool focused, std::string placeholder, float width, float font_size) {
    ui::Node n;
    n.width = ui::px(width);
    n.padding = ui::UiRect::axes(ui::px(12), ui::px(8));
    n.border = ui::UiRect::all(ui::px(2));
    n.overflow = ui::Overflow::clip();
    n.justify_content = ui::JustifyContent::Center;
    auto field = c.spawn(ui::Button{}, n, ui::BackgroundColor{cream(0.92f)},
                         ui::BorderColor{focused ? button_amber() : cream()},
                         ui::BorderRadius::all(12), MenuButton{action});
    field.set_parent(parent);
    // A focused empty field shows just the cursor, not the placeholder. For the value "Ann" the
    // text is "Ann_" with focus and "Ann" without; an empty value gives "_" or the pale
    // placeholder.
    const bool placeholder_shown = value.empty() && !focused;
    std::string shown = placeholder_shown ? std::move(placeholder) : value + (focused ? "_" : "");
    spawn_text(c, field.id(), std::move(shown),
               plain(kFont2, font_size, dark_brown(placeholder_shown ? 0.45f : 1.0f)));
}

// Gives code outside this file the centred look, which is local to it.
void spawn_menu_note(Commands& c, Entity parent, std::string text, float font_size, Color color) {
    spawn_text(c, parent, std::move(text), centred(kFont1, font_size, color));
}

// The index must be below the number of lobby names; it isn't checked here. Entry 0 is taken to be
// the host. The player at index 2 named "Bo", being the local one with a ping of 40, reads "Bo
// (you)  40 ms".
std::string lobby_line(const MenuState& s, std::size_t i) {
    std::string line = s.lobby_names[i];
    const bool own = s.own_index && *s.own_index == i;
    // Returns before the ping is looked at, so the host's line has none.
    if (i == 0) return line + (own ? "  (host, you)" : "  (host)");
    if (own) line += "  (you)";
    // The ping list may be shorter than the name list, hence the bound. A ping of 0 is left out
    // rather than shown as 0 ms.
    if (i < s.lobby_pings.size() && s.lobby_pings[i] != 0)
        line += fmt::format("  {} ms", s.lobby_pings[i]);
    return line;
}

// Adds to the body without clearing it, so the caller must remove the old children first, as
// rebuild_menu_page does.
void build_menu(Commands& c, Entity body, const MenuState& s,
                std::optional<std::uint32_t> newer_version, bool networked) {
    spawn_text(c, body, "Cragwend", title_look());
    // There is no default, so a compiler with switch warnings on can point out a new page that has
    // no case. Such a page would show the title alone.
    switch (s.page) {
        case MenuPage::Main:
            return main_page(c, body, s, newer_version);
        case MenuPage::PlayWithFriends:
            return play_with_friends_page(c, body, s);
        case MenuPage::HowToPlay:
            return how_to_play_page(c, body);
        case MenuPage::Join:
            return join_page(c, body, s);
        case MenuPage::Lobby:
            return lobby_page(c, body, s);
        case MenuPage::InGameMenu:
            return in_game_page(c, body, s, networked);
        case MenuPage::GameOver:
            return game_over_page(c, body, s);
    }
}

}  // namespace veltrock::menu
