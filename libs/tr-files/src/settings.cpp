/*
 * Converts files settings between JSON text and structs, and turns roots into the summaries shown
 * to others. Loading parses the text, refuses duplicate keys, lays the fields it finds over the
 * defaults, then clamps numbers and drops roots that are not directories. Reading and normalizing
 * are separate steps: the readers check only type and integer width, so a caller that skips
 * normalize_files_settings can hold out-of-range numbers. Errors travel as Result values, and the
 * first one ends the whole read.
 */
#include "tr/files/settings.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "tr/base/file.hpp"
#include "tr/base/utf8.hpp"

namespace tr::files {
namespace {

using tr::base::Err;
using tr::base::Json;
using SettingsResult = tr::base::Result<FilesSettings, SettingsError>;

// Upper ends of the ranges applied in normalize_files_settings, each with 1 as the lower end; the
// JSON readers accept larger values.
constexpr std::uint64_t kMaxActiveLimit = 8;
constexpr std::uint64_t kLanesLimit = 16;
constexpr std::uint32_t kChunkMbLimit = 64;

std::string type_name(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean `" + std::string(v.get<bool>() ? "true" : "false") + "`";
  if (v.is_number_unsigned()) return "integer `" + v.dump() + "`";
  if (v.is_number_integer()) return "integer `" + v.dump() + "`";
  if (v.is_number_float()) return "floating point `" + v.dump() + "`";
  if (v.is_string()) return "string " + v.dump();
  if (v.is_array()) return "sequence";
  return "map";
}

// Gives messages such as: invalid type: string "yes", expected a boolean.
SettingsError invalid_type(const Json& v, std::string_view expected) {
  return {"invalid type: " + type_name(v) + ", expected " + std::string(expected)};
}

SettingsError missing(std::string_view key) { return {"missing field `" + std::string(key) + "`"}; }

tr::base::Result<bool, SettingsError> get_bool(const Json& v) {
  if (!v.is_boolean()) return Err{invalid_type(v, "a boolean")};
  return v.get<bool>();
}

tr::base::Result<std::string, SettingsError> get_string(const Json& v) {
  if (!v.is_string()) return Err{invalid_type(v, "a string")};
  return v.get<std::string>();
}

// Tells two failures apart: an integer that is negative or above max is an "invalid value", while
// a fraction or a non-number is an "invalid type". With max 4294967295, both -1 and 4294967296 are
// invalid values, but 1.5 is an invalid type.
tr::base::Result<std::uint64_t, SettingsError> get_uint(const Json& v, std::uint64_t max, std::string_view what) {
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= max) return v.get<std::uint64_t>();
  // is_number_integer is also true for unsigned numbers, so the second test narrows this branch to
  // numbers stored as signed, as a parsed negative is.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    return Err{SettingsError{"invalid value: " + type_name(v) + ", expected " + std::string(what)}};
  }
  if (v.is_number_unsigned()) {
    return Err{SettingsError{"invalid value: " + type_name(v) + ", expected " + std::string(what)}};
  }
  return Err{invalid_type(v, what)};
}

// Reads `key` of `object` through `read` when present; `required` absent
// fields fail with "missing field".
template <class F>
tr::base::Result<void, SettingsError> with_field(const Json& object, std::string_view key, bool required, F&& read) {
  auto it = object.find(std::string(key));
  if (it == object.end()) {
    if (required) return Err{missing(key)};
    return {};
  }
  // A key holding null counts as present, so the reader gets the null and answers with a type
  // error instead of treating the field as absent.
  return read(*it);
}

// Returns the error from the enclosing function or lambda, so that one must have a result type
// that can be built from Err.
#define TR_TRY(expr)                                   \
  do {                                                 \
    if (auto r_ = (expr); !r_) return Err{r_.error()}; \
  } while (0)

// Fields are checked in the order below, and the first bad one decides the error. Other keys are
// ignored, and an absent cachedDir leaves cached_dir as Root initializes it.
tr::base::Result<Root, SettingsError> read_root(const Json& v) {
  if (!v.is_object()) return Err{invalid_type(v, "struct Root")};
  Root r;
  TR_TRY(with_field(v, "id", true, [&](const Json& f) -> tr::base::Result<void, SettingsError> {
    auto s = get_string(f);
    if (!s) return Err{s.error()};
    r.id = std::move(*s);
    return {};
  }));
  TR_TRY(with_field(v, "label", true, [&](const Json& f) -> tr::base::Result<void, SettingsError> {
    auto s = get_string(f);
    if (!s) return Err{s.error()};
    r.label = std::move(*s);
    return {};
  }));
  TR_TRY(with_field(v, "dir", true, [&](const Json& f) -> tr::base::Result<void, SettingsError> {
    auto s = get_string(f);
    if (!s) return Err{s.error()};
    r.dir = std::move(*s);
    return {};
  }));
  TR_TRY(with_field(v, "cachedDir", false, [&](const Json& f) -> tr::base::Result<void, SettingsError> {
    auto s = get_string(f);
    if (!s) return Err{s.error()};
    r.cached_dir = std::move(*s);
    return {};
  }));
  TR_TRY(with_field(v, "writable", true, [&](const Json& f) -> tr::base::Result<void, SettingsError> {
    auto b = get_bool(f);
    if (!b) return Err{b.error()};
    r.writable = *b;
    return {};
  }));
  return r;
}

tr::base::Result<Perms, SettingsError> read_perms(const Json& v) {
  if (!v.is_object()) return Err{invalid_type(v, "struct Perms")};
  Perms p;
  // Pairs each JSON key with the member it fills. All three are required once a perms object is
  // given, so a partial object is an error and is not completed from the defaults.
  for (auto [key, slot] :
       {std::pair<const char*, bool*>{"read", &p.read}, {"write", &p.write}, {"delete", &p.delete_}}) {
    TR_TRY(with_field(v, key, true, [&, slot = slot](const Json& f) -> tr::base::Result<void, SettingsError> {
      auto b = get_bool(f);
      if (!b) return Err{b.error()};
      *slot = *b;
      return {};
    }));
  }
  return p;
}

}  // namespace

// These strings must match the ones files_settings_from_json accepts; otherwise a saved file would
// fail to read and load_files_settings would fall back to the defaults.
std::string_view wire_name(SymlinkPolicy v) { return v == SymlinkPolicy::Deny ? "deny" : "withinRoot"; }

FilesSettings default_files_settings() { return FilesSettings{}; }

FilesSettings normalize_files_settings(FilesSettings s) {
  // 0 becomes 1 and 20 becomes 8, while 5 stays 5; the next two lines work the same way with their
  // own limits.
  s.max_active = std::clamp<std::uint64_t>(s.max_active, 1, kMaxActiveLimit);
  s.default_lanes = std::clamp<std::uint64_t>(s.default_lanes, 1, kLanesLimit);
  s.default_chunk_mb = std::clamp<std::uint32_t>(s.default_chunk_mb, 1, kChunkMbLimit);
  std::erase_if(s.roots, [](const Root& r) {
    struct stat st {};
    // stat follows symbolic links, so a link to a directory keeps its root, while a dangling link,
    // a missing path or a plain file drops it.
    return ::stat(r.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
  });
  return s;
}

// Resolves dir to an absolute path without symbolic links and stores that same path as both dir
// and cached_dir. The path must exist, since realpath fails otherwise.
tr::base::Result<Root, FileIoError> open_root(std::string id, std::string label, const std::filesystem::path& dir,
                                              bool writable) {
  // Given a null buffer, realpath allocates the result, which is why it is copied into a string
  // and released with free.
  char* resolved = ::realpath(dir.c_str(), nullptr);
  if (!resolved) return Err{errno_error(errno)};
  std::string canonical(resolved);
  std::free(resolved);
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Err{FileIoError{IoKind::Other, "root is not a directory", ENOTDIR}};
  }
  return Root{std::move(id), std::move(label), canonical, writable, canonical};
}

SettingsResult files_settings_from_json(const Json& v) {
  if (!v.is_object()) return Err{invalid_type(v, "struct FilesSettings")};
  FilesSettings s = default_files_settings();
  TR_TRY(with_field(v, "roots", false, [&](const Json& f) -> tr::base::Result<void, SettingsError> {
    if (!f.is_array()) return Err{invalid_type(f, "a sequence")};
    // A given list replaces the default roots instead of adding to them, so an empty array means
    // no roots.
    s.roots.clear();
    for (const auto& item : f) {
      auto r = read_root(item);
      if (!r) return Err{r.error()};
      s.roots.push_back(std::move(*r));
    }
    return {};
  }));
  TR_TRY(with_field(v, "perms", false, [&](const Json& f) -> tr::base::Result<void, SettingsError> {
    auto p = read_perms(f);
    if (!p) return Err{p.error()};
    s.perms = *p;
    return {};
  }));
  TR_TRY(with_field(v, "symlinks", false, [&](const Json& f) -> tr::base::Result<void, SettingsError> {
    if (!f.is_string()) return Err{invalid_type(f, "a string")};
    const auto text = f.get<std::string>();
    if (text == "deny") {
      s.symlinks = SymlinkPolicy::Deny;
    } else if (text == "withinRoot") {
      s.symlinks = SymlinkPolicy::WithinRoot;
    } else {
      return Err{SettingsError{"unknown variant `" + text + "`, expected `deny` or `withinRoot`"}};
    }
    return {};
  }));
  TR_TRY(with_field(v, "maxActive", false, [&](const Json& f) -> tr::base::Result<void, SettingsError> {
    // Range limits are not applied here: 100 is stored as 100 and becomes 8 only in
    // normalize_files_settings.
    auto n = get_uint(f, UINT64_MAX, "u64");
    if (!n) return Err{n.error()};
    s.max_active = *n;
    return {};
  }));
  TR_TRY(with_field(v, "defaultLanes", false, [&](const Json& f) -> tr::base::Result<void, SettingsError> {
    auto n = get_uint(f, UINT64_MAX, "u64");
    if (!n) return Err{n.error()};
    s.default_lanes = *n;
    return {};
  }));
  TR_TRY(with_field(v, "defaultChunkMb", false, [&](const Json& f) -> tr::base::Result<void, SettingsError> {
    // The UINT32_MAX limit is what keeps the narrowing cast below from losing bits.
    auto n = get_uint(f, UINT32_MAX, "u32");
    if (!n) return Err{n.error()};
    s.default_chunk_mb = static_cast<std::uint32_t>(*n);
    return {};
  }));
  TR_TRY(with_field(v, "confirmDelete", false, [&](const Json& f) -> tr::base::Result<void, SettingsError> {
    auto b = get_bool(f);
    if (!b) return Err{b.error()};
    s.confirm_delete = *b;
    return {};
  }));
  return s;
}

SettingsResult read_files_settings(std::string_view json_text) {
  std::vector<tr::base::JsonDuplicate> duplicates;
  auto parsed = tr::base::parse_json_noting_duplicates(json_text, duplicates);
  if (!parsed) return Err{SettingsError{parsed.error().text}};
  // Repeated keys are collected during the parse and refused here, so neither value silently wins;
  // the error names only the first one.
  if (!duplicates.empty()) return Err{SettingsError{"duplicate field `" + duplicates.front().key + "`"}};
  return files_settings_from_json(*parsed);
}

Json write_files_settings(const FilesSettings& s) {
  Json roots = Json::array();
  for (const auto& r : s.roots) {
    Json o = Json::object();
    o["id"] = r.id;
    o["label"] = r.label;
    o["dir"] = r.dir;
    o["cachedDir"] = r.cached_dir;
    o["writable"] = r.writable;
    roots.push_back(std::move(o));
  }
  Json perms = Json::object();
  perms["read"] = s.perms.read;
  perms["write"] = s.perms.write;
  perms["delete"] = s.perms.delete_;
  Json out = Json::object();
  out["roots"] = std::move(roots);
  out["perms"] = std::move(perms);
  out["symlinks"] = std::string(wire_name(s.symlinks));
  out["maxActive"] = s.max_active;
  out["defaultLanes"] = s.default_lanes;
  out["defaultChunkMb"] = s.default_chunk_mb;
  out["confirmDelete"] = s.confirm_delete;
  return out;
}

// With the replace handler, invalid UTF-8 becomes U+FFFD, where the default handler would throw.
std::string files_settings_text(const FilesSettings& s) {
  return write_files_settings(s).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Reports no errors: an unreadable file, bad JSON or a single bad field gives the full defaults,
// and nothing is kept from a partly good file. Normalization runs in either case and changes only
// the returned value, not the file.
FilesSettings load_files_settings(const std::filesystem::path& file) {
  FilesSettings s = default_files_settings();
  if (auto text = tr::base::read_file(file)) {
    if (auto read = read_files_settings(*text)) s = std::move(*read);
  }
  return normalize_files_settings(std::move(s));
}

tr::base::Result<void, FileIoError> save_files_settings(const std::filesystem::path& file, const FilesSettings& s) {
  for (const auto& r : s.roots) {
    // files_settings_text would replace the invalid bytes, and the saved path would then name
    // another folder, so the save stops before writing. id and label are not checked and may be
    // written with replacements.
    if (tr::base::utf8_lossy(r.dir) != r.dir || tr::base::utf8_lossy(r.cached_dir) != r.cached_dir) {
      return Err{FileIoError{IoKind::InvalidData, "path contains invalid UTF-8 characters"}};
    }
  }
  auto written = tr::base::write_file_atomic(file, files_settings_text(s), 0600);
  if (!written) return Err{FileIoError{IoKind::Other, written.error().text, written.error().err}};
  return {};
}

// A root counts as writable only when its own flag and the shared write permission are both set.
RootInfo root_info(const Root& root, const Perms& perms) {
  return RootInfo{root.id, root.label, root.writable && perms.write};
}

std::vector<RootInfo> local_root_infos(const FilesSettings& settings) {
  std::vector<RootInfo> out;
  out.reserve(settings.roots.size());
  for (const auto& r : settings.roots) out.push_back(root_info(r, settings.perms));
  return out;
}

}  // namespace tr::files
