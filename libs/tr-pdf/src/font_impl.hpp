#pragma once
// FontFace's FreeType and HarfBuzz handles, shared with the subsetter.

#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb.h>

#include "tr/pdf/font.hpp"

namespace tr::pdf {

struct FontFace::Impl {
  FT_Library library = nullptr;
  FT_Face ft = nullptr;
  hb_blob_t* blob = nullptr;
  hb_face_t* hb_face = nullptr;
  hb_font_t* hb_font = nullptr;
  ~Impl();
};

// The HarfBuzz face of a loaded FontFace.
hb_face_t* hb_face_of(const FontFace& face);

}  // namespace tr::pdf
