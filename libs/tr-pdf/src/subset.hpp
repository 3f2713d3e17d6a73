#pragma once
// The glyphs a document used, cut out of their face with hb-subset, and the
// code each original glyph gets in the content streams.

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "tr/base/bytes.hpp"
#include "tr/base/result.hpp"
#include "tr/pdf/font.hpp"

namespace tr::pdf {

enum class FontProgram : std::uint8_t {
  TrueType,     // FontFile2, CIDFontType2, codes are subset glyph ids
  CidKeyedCff,  // FontFile3 /CIDFontType0C, codes are the CFF's CIDs
  OpenTypeCff,  // FontFile3 /OpenType (name-keyed CFF), codes are subset glyph ids
};

struct FontSubset {
  FontProgram kind = FontProgram::TrueType;
  base::Bytes program;
  std::map<std::uint32_t, std::uint32_t> code_of;  // original glyph -> code
  std::string registry = "Adobe";
  std::string ordering = "Identity";
  int supplement = 0;
};

base::Result<FontSubset, std::string> subset_font(const FontFace& face, const std::set<std::uint32_t>& glyphs);

}  // namespace tr::pdf
