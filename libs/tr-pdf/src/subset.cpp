/*
 * Cuts a font down to the glyphs a document used and works out which code addresses each one.
 * hb-subset renumbers the glyphs and writes a smaller font; its outlines then decide the form of
 * the result. TrueType and name-keyed CFF keep the whole subset font and its new glyph ids, while
 * CID-keyed CFF keeps just the CFF table and has its codes replaced by CIDs. Every failure comes
 * back as a message.
 */
#include "subset.hpp"

#include <hb-subset.h>

#include "font_impl.hpp"

#include FT_CID_H

namespace tr::pdf {
namespace {

hb_tag_t tag(const char* t) { return hb_tag_from_string(t, 4); }

// Copies the data and leaves the caller's reference to the blob alone.
base::Bytes blob_bytes(hb_blob_t* blob) {
  unsigned len = 0;
  const char* data = hb_blob_get_data(blob, &len);
  base::Bytes out(reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + len);
  return out;
}

// Releases HarfBuzz and FreeType objects on every path out.
struct Handles {
  hb_subset_input_t* input = nullptr;
  hb_subset_plan_t* plan = nullptr;
  hb_face_t* result = nullptr;
  hb_blob_t* blob = nullptr;
  FT_Library library = nullptr;
  FT_Face ft = nullptr;
  // Null members are skipped, so an early return frees just what was made by then.
  ~Handles() {
    if (ft) FT_Done_Face(ft);
    if (library) FT_Done_FreeType(library);
    if (blob) hb_blob_destroy(blob);
    if (result) hb_face_destroy(result);
    if (plan) hb_subset_plan_destroy(plan);
    if (input) hb_subset_input_destroy(input);
  }
};

}  // namespace

base::Result<FontSubset, std::string> subset_font(const FontFace& face, const std::set<std::uint32_t>& glyphs) {
  Handles h;
  h.input = hb_subset_input_create_or_fail();
  if (!h.input) return base::Err{std::string("font subsetting failed: out of memory")};
  // The set belongs to the input and must not be destroyed here.
  hb_set_t* gids = hb_subset_input_glyph_set(h.input);
  // Glyph 0, the missing-glyph box, is kept even when unused; it enters code_of only if the caller
  // asked for it.
  hb_set_add(gids, 0);
  for (std::uint32_t g : glyphs) hb_set_add(gids, g);
  // Only outlines and metrics are needed: the PDF positions every glyph itself.
  hb_subset_input_set_flags(h.input, HB_SUBSET_FLAGS_NO_HINTING);
  hb_set_t* drop = hb_subset_input_set(h.input, HB_SUBSET_SETS_DROP_TABLE_TAG);
  for (const char* t : {"GSUB", "GPOS", "GDEF", "BASE", "JSTF", "vhea", "vmtx", "VORG", "DSIG", "kern"})
    hb_set_add(drop, tag(t));

  h.plan = hb_subset_plan_create_or_fail(hb_face_of(face), h.input);
  if (!h.plan) return base::Err{std::string("font subsetting failed")};
  // The map belongs to the plan, so it is read while the plan is alive.
  const hb_map_t* old_to_new = hb_subset_plan_old_to_new_glyph_mapping(h.plan);
  h.result = hb_subset_plan_execute_or_fail(h.plan);
  if (!h.result) return base::Err{std::string("font subsetting failed")};

  FontSubset out;
  for (std::uint32_t g : glyphs) {
    // Kept glyphs are packed together: 36 and 900, with no component glyphs pulled in, become 1
    // and 2.
    const hb_codepoint_t n = hb_map_get(old_to_new, g);
    if (n == HB_MAP_VALUE_INVALID) return base::Err{"font subsetting lost glyph " + std::to_string(g)};
    out.code_of[g] = n;
  }
  h.blob = hb_face_reference_blob(h.result);
  if (!face.is_cff()) {
    out.kind = FontProgram::TrueType;
    out.program = blob_bytes(h.blob);
    return out;
  }

  // is_cff() is true for both CFF and CFF2, so the subset itself is asked which it has.
  hb_blob_t* cff2 = hb_face_reference_table(h.result, tag("CFF2"));
  const bool is_cff2 = hb_blob_get_length(cff2) > 0;
  hb_blob_destroy(cff2);
  if (is_cff2) return base::Err{std::string("fonts with CFF2 outlines cannot be embedded")};

  // A CID-keyed CFF is addressed by CID, which its charset maps to glyphs;
  // FreeType reads that map from the subset font.
  const base::Bytes whole = blob_bytes(h.blob);
  if (FT_Init_FreeType(&h.library) != 0) return base::Err{std::string("font engine failed to start")};
  // Index 0 even when the source was a collection, as the subset holds one face.
  if (FT_New_Memory_Face(h.library, whole.data(), static_cast<FT_Long>(whole.size()), 0, &h.ft) != 0) {
    h.ft = nullptr;
    return base::Err{std::string("the subset font does not load")};
  }
  FT_Bool cid_keyed = 0;
  if (FT_Get_CID_Is_Internally_CID_Keyed(h.ft, &cid_keyed) != 0 || !cid_keyed) {
    out.kind = FontProgram::OpenTypeCff;
    out.program = whole;
    return out;
  }
  out.kind = FontProgram::CidKeyedCff;
  const char* registry = nullptr;
  const char* ordering = nullptr;
  FT_Int supplement = 0;
  // The strings belong to the FreeType face and are copied. If the call fails, the Adobe, Identity
  // and 0 defaults remain.
  if (FT_Get_CID_Registry_Ordering_Supplement(h.ft, &registry, &ordering, &supplement) == 0 && registry && ordering) {
    out.registry = registry;
    out.ordering = ordering;
    out.supplement = supplement;
  }
  // Each code goes in as a subset glyph id and comes out as that glyph's CID.
  for (auto& [old_gid, code] : out.code_of) {
    FT_UInt cid = 0;
    if (FT_Get_CID_From_Glyph_Index(h.ft, code, &cid) != 0)
      return base::Err{std::string("the subset font has no CIDs")};
    code = cid;
  }
  hb_blob_t* cff = hb_face_reference_table(h.result, tag("CFF "));
  out.program = blob_bytes(cff);
  hb_blob_destroy(cff);
  if (out.program.empty()) return base::Err{std::string("the subset font has no CFF table")};
  return out;
}

}  // namespace tr::pdf
