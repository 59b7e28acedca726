/*
 * Runs the UI as three systems that hand data on through world resources. The layout system
 * flattens node entities into a tree, computes boxes and stacking, and stores it all as a UiFrame,
 * whose parallel arrays share one index per node. The interaction system picks against the stored
 * frame to update button states. The draw system turns the same frame into quads, which an overlay
 * pass registered by the plugin gives to the GPU. Without a renderer the three systems are still
 * registered, but no overlay pass is.
 */
#include <algorithm>
#include <memory>
#include <unordered_map>

#include "engine/input.h"
#include "engine/log.h"
#include "engine/render_plugin.h"
#include "engine/ui.h"
#include "engine/ui_gpu.h"
#include "engine/window.h"
#include "engine/window_plugin.h"

namespace veltrock::engine::ui {
namespace {

// Items in tree order: each root (a node without a node parent) in entity order, depth first.
void add_subtree(World& w, Entity e, std::optional<std::size_t> parent, UiFrame& f,
                 const UiFonts* fonts, TextMeasureCache* cache) {
    // Each call pushes once to items, entities and nodes before it recurses, so this index is
    // valid in all three.
    const std::size_t index = f.tree.items.size();
    f.entities.push_back(e);
    LayoutItem item;
    item.style = *w.get<Node>(e);
    if (const Text* text = w.get<Text>(e)) {
        const TextFont* tf = w.get<TextFont>(e);
        const TextLayout* tl = w.get<TextLayout>(e);
        // A missing store, TextFont or font leaves measure empty, and the text is then laid out
        // like a plain node.
        std::shared_ptr<const Font> font = fonts && tf ? fonts->get(tf->font) : nullptr;
        if (font && cache) {
            // Built from the font object, not its FontId, so a font replaced under the same id
            // does not pick up the old one's answers.
            const TextMeasureCache::Key key{font, tf->size,
                                            tl ? tl->linebreak : LineBreak::WordBoundary,
                                            text->value};
            TextMeasureCache::Entry& entry = cache->entries[key];
            // Marks the entry as in use; update_ui_layout erases entries whose stamp is not the
            // current frame.
            entry.used = cache->frame;
            // The closure outlives this call, so it owns copies of its inputs. answers is copied
            // as a pointer: what is appended here is found again by the next closure made for the
            // same key, which saves measuring an unchanged text again.
            item.measure = [font, value = text->value, size = tf->size, linebreak = key.linebreak,
                            answers = entry.answers](const MeasureRequest& r) {
                for (const TextMeasureCache::Answer& a : *answers)
                    if (a.request.known_width == r.known_width &&
                        a.request.available_width == r.available_width)
                        return a.size;
                const Size measured = measure_text(*font, value, size, linebreak, r);
                answers->push_back({r, measured});
                return measured;
            };
        }
    }
    f.tree.items.push_back(std::move(item));
    StackNode sn;
    if (const Visibility* v = w.get<Visibility>(e)) sn.visibility = *v;
    if (const GlobalZIndex* z = w.get<GlobalZIndex>(e)) sn.global_z = z->value;
    sn.pickable = w.has<Interaction>(e);
    f.nodes.push_back(sn);
    // Goes through the index because the push above may have moved the items, and relies on the
    // parent having been pushed before its children were visited.
    if (parent)
        f.tree.items[*parent].children.push_back(index);
    else
        f.tree.roots.push_back(index);
    // Descent stops at a child without a Node; nodes below such an entity enter the tree as roots
    // of their own.
    for (Entity c : w.children(e))
        if (w.has<Node>(c)) add_subtree(w, c, index, f, fonts, cache);
}

}  // namespace

std::optional<Entity> UiFrame::pick(glm::vec2 point) const {
    // The qualifier reaches the free function, which this member's name would otherwise hide. Its
    // result is an index, mapped to an entity below.
    const auto hit = ui::pick(stack, boxes, nodes, point.x, point.y);
    if (!hit) return std::nullopt;
    return entities[*hit];
}

void update_ui_layout(SystemContext& ctx) {
    World& w = ctx.world();
    UiViewport& viewport = w.init_resource<UiViewport>();
    // Without a Window the viewport keeps the values it already has.
    if (const Window* win = w.get_resource<Window>()) {
        const Size logical{win->logical_size.x, win->logical_size.y};
        if (viewport.logical != logical || viewport.scale_factor != win->scale_factor) {
            viewport.logical = logical;
            viewport.scale_factor = win->scale_factor;
        }
    }
    UiFrame frame;
    const UiFonts* fonts = w.get_resource<UiFonts>();
    std::vector<Entity> roots;
    for (auto [e, node] : w.query<const Node>()) {
        const std::optional<Entity> parent = w.parent(e);
        if (!parent || !w.has<Node>(*parent)) roots.push_back(e);
    }
    // Makes tree order independent of the query's iteration order. Drawing and picking among
    // overlapping roots of equal z depend on it.
    std::sort(roots.begin(), roots.end());
    TextMeasureCache& cache = w.init_resource<TextMeasureCache>();
    // Must advance before add_subtree stamps the entries, or texts that are gone would still match
    // the current frame below.
    ++cache.frame;
    for (Entity r : roots) add_subtree(w, r, std::nullopt, frame, fonts, &cache);
    frame.boxes = compute_layout(frame.tree, viewport.logical);
    // Texts not shown this frame are forgotten.
    std::erase_if(cache.entries, [&](const auto& kv) { return kv.second.used != cache.frame; });
    frame.stack = build_stack(frame.tree, frame.boxes, frame.nodes);

    for (std::size_t i = 0; i < frame.entities.size(); ++i) {
        const LayoutBox& box = frame.boxes[i];
        ComputedNode computed;
        computed.rect = box.rect;
        computed.content = box.content;
        computed.clip = frame.stack.clip[i];
        computed.shown = box.placed && frame.stack.visible[i];
        const Entity e = frame.entities[i];
        const ComputedNode* current = w.get<ComputedNode>(e);
        // Written only when it moved, so "changed" means changed.
        if (!current || *current != computed) w.insert(e, computed);
    }
    // Stored last, because the move empties the local that the loop above reads.
    w.insert_resource(std::move(frame));
}

void update_ui_interactions(SystemContext& ctx) {
    World& w = ctx.world();
    std::optional<glm::vec2> cursor;
    if (const Window* win = w.get_resource<Window>()) cursor = win->cursor_position;
    PointerButtons buttons;
    if (const auto* mouse = w.get_resource<ButtonInput<MouseButton>>()) {
        buttons.pressed = mouse->pressed(MouseButton::Left);
        buttons.just_pressed = mouse->just_pressed(MouseButton::Left);
        buttons.just_released = mouse->just_released(MouseButton::Left);
    }
    const UiFrame* frame = w.get_resource<UiFrame>();
    // With no cursor or no frame there is no hit, and the comparison below is then false for every
    // entity.
    const std::optional<Entity> hit = cursor && frame ? frame->pick(*cursor) : std::nullopt;
    // Changes are gathered first and written after the query has finished, so get_mut touches only
    // the states that differ.
    std::vector<std::pair<Entity, Interaction>> changes;
    for (auto [e, current] : w.query<const Interaction>()) {
        const Interaction next = next_interaction(current, hit == e, buttons);
        if (next != current) changes.emplace_back(e, next);
    }
    for (auto [e, next] : changes) *w.get_mut<Interaction>(e) = next;
}

void prepare_ui_draw(SystemContext& ctx) {
    World& w = ctx.world();
    UiDrawData& draw = w.resource_mut<UiDrawData>();
    // Cleared ahead of the early return, so a missing frame or viewport leaves an empty list
    // rather than the previous quads.
    draw.list.quads.clear();
    const UiFrame* frame = w.get_resource<UiFrame>();
    const UiViewport* viewport = w.get_resource<UiViewport>();
    if (!frame || !viewport) return;
    // A zero or negative scale falls back to 1.
    draw.scale_factor = viewport->scale_factor > 0 ? viewport->scale_factor : 1.0f;
    const UiFonts* fonts = w.get_resource<UiFonts>();
    if (fonts) draw.atlases.forget_gone_fonts(*fonts);
    for (const StackEntry& entry : frame->stack.order) {
        const Entity e = frame->entities[entry.node];
        // The frame is a snapshot, and an entity in it may have been despawned since the layout
        // ran.
        if (!w.alive(e)) continue;
        // Geometry comes from the snapshot, while colours, radii and text are read from the world
        // as they are now.
        const LayoutBox& box = frame->boxes[entry.node];
        BoxLook look;
        look.rect = box.rect;
        look.clip = entry.clip;
        look.border = box.border;
        if (const BackgroundColor* bg = w.get<BackgroundColor>(e)) look.background = bg->color;
        if (const BorderColor* bc = w.get<BorderColor>(e)) look.border_color = bc->color;
        if (const BorderRadius* r = w.get<BorderRadius>(e)) look.radius = *r;
        // Pushed before the node's text, so the glyphs follow their own background in the list.
        push_box(draw.list, look);
        const Text* text = w.get<Text>(e);
        const TextFont* tf = w.get<TextFont>(e);
        if (!text || !tf || !fonts) continue;
        TextLook t;
        t.font_id = tf->font;
        t.font = fonts->get(tf->font);
        t.size = tf->size;
        if (const TextColor* c = w.get<TextColor>(e)) t.color = c->color;
        if (const TextShadow* s = w.get<TextShadow>(e)) t.shadow = *s;
        if (const TextLayout* l = w.get<TextLayout>(e)) t.layout = *l;
        // The text's own clipping applies to its glyphs.
        Rect clip = entry.clip;
        const Node& style = frame->tree.items[entry.node].style;
        if (style.overflow.x == OverflowAxis::Clip || style.overflow.y == OverflowAxis::Clip) {
            // The padding box, with border widths ordered left, top, right, bottom. For a box at x
            // 10, width 100 and borders of 2, it spans 12..108; against a clip of 0..50 the text
            // keeps 12..50, so x is 12 and width 38. An axis that does not clip keeps the
            // inherited bounds.
            const Rect pad{box.rect.x + box.border[0], box.rect.y + box.border[1],
                           box.rect.width - box.border[0] - box.border[2],
                           box.rect.height - box.border[1] - box.border[3]};
            const float x0 =
                style.overflow.x == OverflowAxis::Clip ? std::max(clip.x, pad.x) : clip.x;
            const float y0 =
                style.overflow.y == OverflowAxis::Clip ? std::max(clip.y, pad.y) : clip.y;
            const float x1 = style.overflow.x == OverflowAxis::Clip
                                 ? std::min(clip.right(), pad.right())
                                 : clip.right();
            const float y1 = style.overflow.y == OverflowAxis::Clip
                                 ? std::min(clip.bottom(), pad.bottom())
                                 : clip.bottom();
            clip = {x0, y0, std::max(0.0f, x1 - x0), std::max(0.0f, y1 - y0)};
        }
        // Text is shaped to the content width the layout settled on; a null result leaves the node
        // with its box alone.
        if (const ShapedText* shaped = draw.shapes.shape(e, text->value, t, box.content.width))
            push_shaped_text(draw.list, draw.atlases, *shaped, box.content, clip, t,
                             draw.scale_factor);
    }
    // Comes after the loop, once the texts drawn this time have asked for their shapes.
    draw.shapes.forget_unused();
}

// These members are defined here, where UiGpu is a complete type, because destroying the
// unique_ptr needs its destructor.
UiGpuContext::UiGpuContext() = default;
UiGpuContext::UiGpuContext(std::unique_ptr<UiGpu> g) : gpu(std::move(g)) {}
UiGpuContext::UiGpuContext(UiGpuContext&&) noexcept = default;
UiGpuContext& UiGpuContext::operator=(UiGpuContext&&) noexcept = default;
UiGpuContext::~UiGpuContext() = default;

void UiPlugin::build(App& app) const {
    app.init_resource<UiFonts>();
    app.init_resource<UiViewport>();
    app.init_resource<UiFrame>();
    // prepare_ui_draw fetches this resource without a null check, so it has to exist before that
    // system first runs.
    app.init_resource<UiDrawData>();
    app.add_systems(Stage::PreUpdate, system(update_ui_interactions, "update_ui_interactions")
                                          .in_set<UiInteractionSystems>()
                                          .after<InputSystems>());
    app.add_systems(Stage::PostUpdate, system(update_ui_layout, "update_ui_layout")
                                           .in_set<UiLayoutSystems>()
                                           .after<VisibilitySystems>());
    app.add_systems(
        Stage::Last,
        system(prepare_ui_draw, "prepare_ui_draw").in_set<UiDrawSystems>().before<RenderSystems>());

    RenderContext* render = app.world().get_resource_mut<RenderContext>();
    // Leaving here keeps the systems above registered: layout and interaction work without a
    // renderer, and so does building the draw list. The same holds when creating the GPU side
    // fails below.
    if (!render || !render->renderer) return;
    Result<std::unique_ptr<UiGpu>> gpu = UiGpu::create();
    if (!gpu) {
        log::error(kEngineTarget, "UI drawing is off: {}", gpu.error());
        return;
    }
    app.world().insert_resource(UiGpuContext(std::move(gpu).value()));
    // The overlay callback keeps this raw pointer, so the World must stay at its address for as
    // long as the renderer may call the pass.
    World* world = &app.world();
    render->renderer->add_overlay_pass([world](const OverlayContext& ctx) {
        // Resources are looked up on each call instead of being captured, so the callback does not
        // hold pointers to resources that may be replaced or removed.
        const UiDrawData* draw = world->get_resource<UiDrawData>();
        UiGpuContext* gpu = world->get_resource_mut<UiGpuContext>();
        if (!draw || !gpu || !gpu->gpu) return;
        gpu->gpu->forget_atlases(draw->atlases);
        gpu->gpu->draw(draw->list, ctx.size, draw->scale_factor);
    });
}

}  // namespace veltrock::engine::ui
