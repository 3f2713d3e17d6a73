#include "text_runs.hpp"

#include <hb.h>
#include <unicode/ubidi.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>

namespace tr::pdf {
namespace {

bool is_mark(UChar32 c) { return (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0; }

// Characters that belong with the one before them: marks, joiners,
// variation selectors and other invisible format characters.
bool clings(UChar32 c) {
  return is_mark(c) || u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) ||
         u_hasBinaryProperty(c, UCHAR_VARIATION_SELECTOR) || (c >= 0x1F3FB && c <= 0x1F3FF);
}

std::uint32_t script_tag(UScriptCode code) {
  if (code == USCRIPT_COMMON || code == USCRIPT_INHERITED || code == USCRIPT_UNKNOWN) return 0;
  const char* name = uscript_getShortName(code);
  if (name == nullptr) return 0;
  return static_cast<std::uint32_t>(hb_script_from_string(name, -1));
}

struct BidiCloser {
  void operator()(UBiDi* b) const { ubidi_close(b); }
};

struct Char {
  std::size_t byte = 0;  // where it starts in the text
  UChar32 c = 0;
};

}  // namespace

std::optional<std::size_t> face_for(std::span<const FontFace* const> faces, char32_t c) {
  for (std::size_t i = 0; i < faces.size(); ++i)
    if (faces[i]->glyph_for(c)) return i;
  return std::nullopt;
}

std::vector<TextPiece> text_pieces(std::span<const FontFace* const> faces, std::string_view text) {
  std::vector<TextPiece> out;
  if (text.empty() || faces.empty() || text.size() > static_cast<std::size_t>(INT32_MAX / 2)) return out;

  // UTF-16 for the bidi algorithm, each unit knowing its character.
  std::vector<Char> chars;
  std::vector<UChar> units;
  std::vector<std::size_t> char_of_unit;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    const std::size_t at = static_cast<std::size_t>(i);
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) c = 0xFFFD;
    chars.push_back({at, c});
    UChar pair[2];
    std::int32_t n = 0;
    UBool failed = false;
    U16_APPEND(pair, n, 2, c, failed);
    (void)failed;  // c is a scalar value, which always fits two units
    for (std::int32_t k = 0; k < n; ++k) {
      units.push_back(pair[k]);
      char_of_unit.push_back(chars.size() - 1);
    }
  }

  // Bidi runs of a left-to-right line, in visual order.
  struct Run {
    std::size_t first = 0;  // characters
    std::size_t end = 0;
    bool rtl = false;
  };
  std::vector<Run> runs;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UBiDi, BidiCloser> bidi(ubidi_openSized(static_cast<std::int32_t>(units.size()), 0, &status));
  if (U_SUCCESS(status))
    ubidi_setPara(bidi.get(), units.data(), static_cast<std::int32_t>(units.size()), UBIDI_LTR, nullptr, &status);
  const std::int32_t count = U_SUCCESS(status) ? ubidi_countRuns(bidi.get(), &status) : 0;
  if (U_SUCCESS(status) && count > 0) {
    for (std::int32_t r = 0; r < count; ++r) {
      std::int32_t start = 0;
      std::int32_t run_length = 0;
      const UBiDiDirection dir = ubidi_getVisualRun(bidi.get(), r, &start, &run_length);
      if (run_length <= 0) continue;
      runs.push_back({char_of_unit[static_cast<std::size_t>(start)],
                      char_of_unit[static_cast<std::size_t>(start + run_length - 1)] + 1, dir == UBIDI_RTL});
    }
  } else {
    runs.push_back({0, chars.size(), false});
  }

  for (const Run& run : runs) {
    std::vector<TextPiece> pieces;  // logical order inside the run
    std::size_t piece_face = 0;
    std::uint32_t piece_script = 0;
    // Whether face `f` has character i and every mark that clings to it, so
    // the shaper can place the marks on their letter.
    const auto has_cluster = [&](std::size_t f, std::size_t i) {
      if (!faces[f]->glyph_for(static_cast<char32_t>(chars[i].c))) return false;
      for (std::size_t k = i + 1; k < run.end && clings(chars[k].c); ++k)
        if (is_mark(chars[k].c) && !faces[f]->glyph_for(static_cast<char32_t>(chars[k].c))) return false;
      return true;
    };
    for (std::size_t i = run.first; i < run.end; ++i) {
      const UChar32 c = chars[i].c;
      UErrorCode err = U_ZERO_ERROR;
      const std::uint32_t script = script_tag(uscript_getScript(c, &err));
      // A character and its marks go to the first face that has them all;
      // spaces and punctuation stay with the face around them when it has
      // them. Joiners and selectors stay with their character, and so does
      // a mark unless its face lacks it and a later face has it.
      std::size_t face = piece_face;
      bool stays = false;
      if (!pieces.empty() && clings(c)) {
        stays = !is_mark(c) || faces[piece_face]->glyph_for(static_cast<char32_t>(c)) ||
                !face_for(faces, static_cast<char32_t>(c));
      } else if (!pieces.empty() && script == 0) {
        stays = has_cluster(piece_face, i);
      }
      if (!stays) {
        std::optional<std::size_t> whole;
        if (!clings(c) || pieces.empty())
          for (std::size_t f = 0; f < faces.size() && !whole; ++f)
            if (has_cluster(f, i)) whole = f;
        face = whole ? *whole : face_for(faces, static_cast<char32_t>(c)).value_or(0);
      }
      const bool new_piece =
          pieces.empty() || face != piece_face || (script != 0 && piece_script != 0 && script != piece_script);
      if (new_piece) {
        pieces.push_back({chars[i].byte, 0, face, run.rtl, script});
        piece_face = face;
        piece_script = script;
      } else if (piece_script == 0 && script != 0) {
        piece_script = script;
        pieces.back().script = script;
      }
      const std::size_t end = i + 1 < chars.size() ? chars[i + 1].byte : text.size();
      pieces.back().length = end - pieces.back().start;
    }
    if (run.rtl) std::reverse(pieces.begin(), pieces.end());
    out.insert(out.end(), pieces.begin(), pieces.end());
  }
  return out;
}

}  // namespace tr::pdf
