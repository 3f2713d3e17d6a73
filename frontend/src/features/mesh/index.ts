import type { Feature } from "../registry";
import { MESH_TEXTS, MeshChip, MeshPanel } from "./views";

// The network paths of a session: the chip over the picture and the panel.
export const feature: Feature = {
  id: "mesh",
  overlays: [{ id: "mesh.chip", when: (api) => api.activeSession !== null, component: MeshChip }],
  toolbar: [{ id: "mesh.panel", order: 150, label: MESH_TEXTS.mesh, panel: "mesh.panel" }],
  panels: [{ id: "mesh.panel", title: MESH_TEXTS.mesh, width: 320, component: MeshPanel }],
};
