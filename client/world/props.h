// The props: the pole, the rope (a coil of two rings, or a strand in a hand) and the
// three-pronged hook. Their meshes and materials are built once at start-up into `PropAssets`;
// the pole and hook models are put together from them below a parent. Game thread; yards.
#pragma once

#include <cstdint>

#include "client/world/mesh_builders.h"
#include "client/world/textures.h"
#include "client/world/toon.h"
#include "engine/app.h"
#include "engine/system.h"

namespace veltrock::props {

// Handles of every prop mesh and material; inserted once at start-up, never changed. A pair is a
// body mesh and its outline shell.
struct PropAssets {
    engine::Handle<toon::ToonMaterial> coil_material;    // rope texture, coil rings
    engine::Handle<toon::ToonMaterial> strand_material;  // rope texture, strands and rope tubes
    engine::Handle<toon::ToonMaterial> hook_material;
    engine::Handle<toon::ToonMaterial> pole_material;
    engine::Handle<toon::ToonMaterial> band_material;
    engine::Handle<toon::ToonMaterial> tip_material;
    mesh_builders::MeshPair pole_mesh;       // radius 0.07, length 10; shell 0.095, 10.05
    engine::Handle<engine::Mesh> band_mesh;  // radius 0.082, length 0.32
    engine::Handle<engine::Mesh> tip_mesh;   // radius 0.085 at +y, 0.049 at -y, height 0.3
    mesh_builders::MeshPair coil_outer;      // ring radius 0.289
    mesh_builders::MeshPair coil_inner;      // ring radius 0.24854
    engine::Handle<engine::Mesh> hook_eye_mesh;
    engine::Handle<engine::Mesh> hook_shank_mesh;
    engine::Handle<engine::Mesh> hook_prong_mesh;
};

// The rope texture before conversion: 64 x 32, broad diagonal stripes with a highlight along
// one edge of each, every line wrapping so that it tiles both ways.
textures::Canvas rope_texture_canvas();

// Start-up: paints the rope texture, builds every prop mesh and material and queues
// `PropAssets`.
void setup_props(engine::SystemContext& ctx);

// Below `parent`: the pole from its foot at the transform's origin to 10 along its +y, with
// three grip bands and an end cap inside one outline shell.
void spawn_pole_model(const PropAssets& assets, engine::Commands& commands, engine::Entity parent,
                      const engine::Handle<engine::StandardMaterial>& outline,
                      const engine::Transform& transform);

// Below `parent`: the hook's root with the transform's translation and rotation at uniform
// scale `scale` (the transform's own scale is replaced), and its five outlined parts: the eye
// around the origin, the shank below it and three prongs. Returns the root.
engine::Entity spawn_hook_model(const PropAssets& assets, engine::Commands& commands,
                                engine::Entity parent,
                                const engine::Handle<engine::StandardMaterial>& outline,
                                const engine::Transform& transform, float scale);

// Adds `setup_props` to the start-up stage.
struct PropsPlugin {
    void build(engine::App& app) const;
};

}  // namespace veltrock::props
