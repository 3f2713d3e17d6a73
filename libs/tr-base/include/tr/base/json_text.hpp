#pragma once
// Pieces for writers that build compact JSON text by hand, where a record must
// come out byte for byte the same every time (fixed key order, fixed number
// forms) rather than however a general serialiser chooses.

#include <string>
#include <string_view>

namespace tr::base {

// A JSON string: the quotation mark and the backslash escaped; 8, 9, 10, 12 and
// 13 as \b \t \n \f \r; every other character below 32 as \u00 with two
// lower-case hex digits; everything else, non-ASCII included, as it stands.
void append_json_string(std::string& out, std::string_view text);

// The shortest decimal text that reads back as the same 32-bit float, with
// ".0" added to integral values (0 is "0.0"); a non-finite value is null.
void append_json_f32(std::string& out, float value);

}  // namespace tr::base
