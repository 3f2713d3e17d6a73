/*
 * Opens one face of a font file in both FreeType and HarfBuzz and answers the questions a PDF
 * writer asks of it. FreeType serves the character map, advances and metrics; HarfBuzz serves
 * shaping and the table checks. Both libraries read the same shared bytes, which the face holds on
 * to instead of copying. Loading must succeed before any query, since the queries use the handles
 * without checking them. Advances and shaped positions are in font units, not points.
 */
#include "tr/pdf/font.hpp"

#include "font_impl.hpp"

#include <algorithm>

#include FT_TRUETYPE_TABLES_H
#include FT_ADVANCES_H

namespace tr::pdf {

// Loading can stop after any step, so each handle may still be null. The FreeType face goes before
// its library, because closing the library frees its faces too.
FontFace::Impl::~Impl() {
  if (hb_font) hb_font_destroy(hb_font);
  if (hb_face) hb_face_destroy(hb_face);
  if (blob) hb_blob_destroy(blob);
  if (ft) FT_Done_Face(ft);
  if (library) FT_Done_FreeType(library);
}

// No reference is added: the handle lasts only as long as the FontFace.
hb_face_t* hb_face_of(const FontFace& face) { return face.impl().hb_face; }

namespace {

// Drops every character but ASCII letters, digits, '-', '_' and '.', so "My Font#1" gives
// "MyFont1". A null name, or one with nothing left, gives "Font".
std::string pdf_safe_name(const char* name) {
  std::string out;
  if (name) {
    for (const char* p = name; *p; ++p) {
      const char c = *p;
      const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '.';
      if (keep) out.push_back(c);
    }
  }
  return out.empty() ? std::string("Font") : out;
}

// HarfBuzz answers a missing table with an empty blob, so length is the test. Tags are four
// characters, hence the space in "CFF ".
bool has_table(hb_face_t* face, const char* tag) {
  hb_blob_t* table = hb_face_reference_table(face, hb_tag_from_string(tag, 4));
  const bool present = hb_blob_get_length(table) > 0;
  hb_blob_destroy(table);
  return present;
}

}  // namespace

FontFace::~FontFace() = default;

base::Result<std::shared_ptr<FontFace>, std::string> FontFace::load(std::shared_ptr<const base::Bytes> file,
                                                                    std::uint32_t index) {
  if (!file || file->empty()) return base::Err{std::string("empty font file")};
  std::shared_ptr<FontFace> face(new FontFace());
  face->file_ = std::move(file);
  face->index_ = index;
  face->impl_ = std::make_unique<Impl>();
  Impl& im = *face->impl_;
  if (FT_Init_FreeType(&im.library) != 0) return base::Err{std::string("font engine failed to start")};
  const auto& bytes = *face->file_;
  if (FT_New_Memory_Face(im.library, bytes.data(), static_cast<FT_Long>(bytes.size()), static_cast<FT_Long>(index),
                         &im.ft) != 0) {
    // Keeps the destructor from closing a face that never opened.
    im.ft = nullptr;
    return base::Err{"no usable face " + std::to_string(index) + " in the font file"};
  }
  if (!FT_IS_SCALABLE(im.ft) || im.ft->units_per_EM == 0) return base::Err{std::string("the face has no outlines")};
  // FreeType picks a Unicode map when there is one; otherwise take what the
  // face offers (a symbol map, for one).
  if (im.ft->charmap == nullptr && im.ft->num_charmaps > 0) FT_Set_Charmap(im.ft, im.ft->charmaps[0]);

  // Read-only mode without a destroy callback: HarfBuzz neither copies nor frees the bytes, so
  // they must outlive the blob.
  im.blob = hb_blob_create(reinterpret_cast<const char*>(bytes.data()), static_cast<unsigned>(bytes.size()),
                           HB_MEMORY_MODE_READONLY, nullptr, nullptr);
  // The same index as FreeType's, so glyph ids mean the same in both libraries.
  im.hb_face = hb_face_create(im.blob, index);
  im.hb_font = hb_font_create(im.hb_face);
  face->cff_ = has_table(im.hb_face, "CFF ") || has_table(im.hb_face, "CFF2");
  if (!face->cff_ && !has_table(im.hb_face, "glyf")) return base::Err{std::string("the face has no outlines")};

  FontMetrics& m = face->metrics_;
  m.units_per_em = im.ft->units_per_EM;
  m.ascender = im.ft->ascender;
  m.descender = im.ft->descender;
  m.bbox[0] = static_cast<std::int32_t>(im.ft->bbox.xMin);
  m.bbox[1] = static_cast<std::int32_t>(im.ft->bbox.yMin);
  m.bbox[2] = static_cast<std::int32_t>(im.ft->bbox.xMax);
  m.bbox[3] = static_cast<std::int32_t>(im.ft->bbox.yMax);
  m.italic = (im.ft->style_flags & FT_STYLE_FLAG_ITALIC) != 0;
  m.cap_height = m.ascender;
  // sCapHeight exists from OS/2 version 2 on, and FreeType marks a missing table with version
  // 0xFFFF. Otherwise the ascender set above stands.
  if (const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(im.ft, FT_SFNT_OS2));
      os2 && os2->version != 0xFFFF && os2->version >= 2 && os2->sCapHeight > 0) {
    m.cap_height = os2->sCapHeight;
  }
  face->name_ = pdf_safe_name(FT_Get_Postscript_Name(im.ft));
  return face;
}

bool FontFace::has_charmap() const { return impl_->ft->charmap != nullptr; }

// Glyph 0 is the missing-glyph box, so it is reported as no glyph.
std::optional<std::uint32_t> FontFace::glyph_for(char32_t codepoint) const {
  FT_Face ft = impl_->ft;
  if (ft->charmap == nullptr) return std::nullopt;
  if (FT_UInt g = FT_Get_Char_Index(ft, codepoint); g != 0) return g;
  // Symbol fonts often keep their characters at 0xF000 and up: 'A' (0x41) is tried again as
  // 0xF041.
  if (ft->charmap->encoding == FT_ENCODING_MS_SYMBOL && codepoint <= 0xFF) {
    if (FT_UInt g = FT_Get_Char_Index(ft, 0xF000 + codepoint); g != 0) return g;
  }
  return std::nullopt;
}

std::int32_t FontFace::advance(std::uint32_t glyph) const {
  FT_Fixed adv = 0;
  if (FT_Get_Advance(impl_->ft, glyph, FT_LOAD_NO_SCALE, &adv) != 0) return 0;
  return static_cast<std::int32_t>(adv);
}

std::vector<ShapedGlyph> FontFace::shape(std::string_view text) const { return shape(text, 0, text.size(), false, 0); }

std::vector<ShapedGlyph> FontFace::shape(std::string_view text, std::size_t start, std::size_t length, bool rtl,
                                         std::uint32_t script) const {
  std::vector<ShapedGlyph> out;
  if (length == 0 || start >= text.size()) return out;
  // Runs after the start check, so the subtraction cannot wrap.
  length = std::min(length, text.size() - start);
  hb_buffer_t* buf = hb_buffer_create();
  // HarfBuzz gets the whole text and shapes only the given range, so letters at its edges still
  // see their neighbours. Clusters are therefore byte offsets into the whole text.
  hb_buffer_add_utf8(buf, text.data(), static_cast<int>(text.size()), static_cast<unsigned>(start),
                     static_cast<int>(length));
  hb_buffer_guess_segment_properties(buf);
  if (script != 0) hb_buffer_set_script(buf, static_cast<hb_script_t>(script));
  // With no script and rtl false, the guessed direction stays, which may be right to left.
  if (rtl || script != 0) hb_buffer_set_direction(buf, rtl ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
  hb_shape(impl_->hb_font, buf, nullptr, 0);
  unsigned n = 0;
  const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &n);
  const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &n);
  out.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    // After shaping, codepoint holds a glyph id, no longer a character.
    out.push_back({info[i].codepoint, pos[i].x_advance, pos[i].x_offset, pos[i].y_offset, info[i].cluster});
  }
  hb_buffer_destroy(buf);
  return out;
}

}  // namespace tr::pdf
