// Checks of a captured frame against the UI layout: a colour drawn inside a node's rect and not
// in bands just around it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/tests/gpu/gpu_fixture.h"
#include "engine/ui.h"
#include "engine/world.h"

namespace veltrock::menu::testing {

inline engine::ui::Rect rect_of(engine::World& w, engine::Entity e) {
    return w.get<engine::ui::ComputedNode>(e)->rect;
}

// Pixels of `shot` within `tolerance` of `colour` inside the rect.
inline int matches_in(const engine::testing::Shot& shot, const engine::ui::Rect& r,
                      engine::testing::Rgb colour, int tolerance) {
    int n = 0;
    const int x0 = std::max(0, static_cast<int>(r.x)), y0 = std::max(0, static_cast<int>(r.y));
    const int x1 = std::min(shot.width, static_cast<int>(r.right()));
    const int y1 = std::min(shot.height, static_cast<int>(r.bottom()));
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) n += shot.at(x, y).distance(colour) <= tolerance;
    return n;
}

// The node's colour is drawn inside its rect and not in a band around it (left, right, above).
inline void expect_drawn(engine::World& w, const engine::testing::Shot& shot, engine::Entity node,
                         const engine::Color& colour, int tolerance = 12) {
    const auto* text = w.get<engine::ui::Text>(node);
    SCOPED_TRACE(text ? text->value : "(no text)");
    const engine::ui::Rect r = rect_of(w, node);
    const engine::testing::Rgb want = engine::testing::srgb_bytes(colour);
    EXPECT_GT(matches_in(shot, r, want, tolerance), 4);
    const float band = 6, gap = 3;
    const engine::ui::Rect left{r.x - gap - band, r.y, band, r.height};
    const engine::ui::Rect right{r.right() + gap, r.y, band, r.height};
    const engine::ui::Rect above{r.x, r.y - gap - band, r.width, band};
    EXPECT_EQ(matches_in(shot, left, want, tolerance), 0);
    EXPECT_EQ(matches_in(shot, right, want, tolerance), 0);
    EXPECT_EQ(matches_in(shot, above, want, tolerance), 0);
}

}  // namespace veltrock::menu::testing
