/*
 * Keeps the op log, derives the view from it and sends local ops to the links. An op enters
 * through admit, which indexes it, moves the clock and the version vector on, and either applies
 * it at once or leaves the view to be replayed by rebuild. Both ways run apply_op, which checks
 * that the author has joined and hands the op to Applier, where each kind has its own rules. Those
 * rules read only the op and the view built so far, so the same log gives the same view.
 */
#include "tr/collab/doc.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>

#include "tr/base/hex_id.hpp"
#include "tr/base/log.hpp"

namespace tr::collab {

namespace {

constexpr std::size_t kMaxChatChars = 4000;
constexpr std::size_t kMaxChatAttachments = 8;
constexpr std::size_t kMaxPointsPerOp = 512;
constexpr std::size_t kMaxPointsPerShape = 20000;
constexpr std::size_t kMaxShapeTextChars = 500;
constexpr std::size_t kMaxNameChars = 64;
constexpr float kMinCoord = -0.5f;
constexpr float kMaxCoord = 1.5f;
constexpr float kMaxWidth = 64.0f;
constexpr std::string_view kFallbackColor = "#ff8f4a";

u64 system_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<u64>(ms);
}

// Decodes one code point of valid UTF-8 at s[i], advancing i. Invalid bytes
// count as one character each, so a count never runs past the text.
char32_t next_char(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  if (i + len > s.size()) len = 1;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  i += len;
  return c;
}

// Counts code points, not bytes, so a chat text at the limit of 4000 may take up to 16000 bytes.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) next_char(s, i);
  return n;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

bool only_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (!is_white_space(next_char(s, i))) return false;
  return true;
}

bool valid_point(const Point& p) {
  auto ok = [](float v) { return std::isfinite(v) && v >= kMinCoord && v <= kMaxCoord; };
  return ok(p.x) && ok(p.y);
}

bool valid_points(const std::vector<Point>& pts) {
  if (pts.size() > kMaxPointsPerOp) return false;
  for (const auto& p : pts)
    if (!valid_point(p)) return false;
  return true;
}

// The owner is Presenter whatever role is stored, and an actor without an entry or a stored role
// is Viewer.
Role effective_role(const DocView& v, u64 actor) {
  if (actor == v.owner) return Role::Presenter;
  auto it = v.participants.find(actor);
  if (it == v.participants.end() || !it->second.role) return Role::Viewer;
  return *it->second.role;
}

// Looks at the stored role only and so does not cover the owner; callers test for the owner
// separately.
bool is_presenter(const DocView& v, u64 actor) {
  auto it = v.participants.find(actor);
  return it != v.participants.end() && it->second.role == Role::Presenter;
}

void remove_shape(DocView& v, const OpId& id) {
  auto it = v.shape_index.find(id);
  if (it == v.shape_index.end()) return;
  // The slot is emptied rather than erased, because shape_index holds positions: erasing slot 1
  // would make the entry for slot 2 point at the wrong shape.
  v.shapes[it->second].reset();
  v.shape_index.erase(it);
}

// The pointer goes into the shapes vector, so it must not be kept across a new shape being added.
Shape* live_shape(DocView& v, const OpId& id) {
  auto it = v.shape_index.find(id);
  return it == v.shape_index.end() ? nullptr : &*v.shapes[it->second];
}

// Rules for one op, with a() as its author. A rule that refuses returns before it changes the
// view.
struct Applier {
  DocView& v;
  const Op& op;
  u64 a() const { return op.id.actor; }

  void operator()(const Join& k) {
    // The entry may already exist, from an earlier join or from a SetRole that came first; its
    // role is kept.
    auto& p = v.participants[a()];
    p.name = clean_name(k.name);
    p.color = normalize_color(k.color);
    p.joined = true;
    p.present = true;
  }
  // The joined flag stays set, so the entry remains listed as not present and later ops of this
  // actor still pass apply_op.
  void operator()(const Leave&) {
    auto it = v.participants.find(a());
    if (it != v.participants.end()) {
      it->second.present = false;
      it->second.hand = false;
      it->second.recording = false;
    }
    if (v.controller == a()) v.controller.reset();
  }
  void operator()(const Chat& k) {
    if (char_count(k.text) > kMaxChatChars) return;
    if (k.attachments.size() > kMaxChatAttachments) return;
    // A blank text is accepted when an attachment comes with it.
    if (k.attachments.empty() && only_white_space(k.text)) return;
    for (const auto& att : k.attachments)
      if (!base::is_lower_hex(att.blob, 64)) return;
    v.chat.push_back(ChatMessage{k.text, k.attachments, op.id, a(), op.ts_ms});
  }
  void operator()(const ShapeBegin& k) {
    if (a() != v.owner) {
      Role r = effective_role(v, a());
      if (r == Role::ViewOnly) return;
      // A Viewer draws only while holding control or while viewer_ink is on; a Presenter passes
      // both tests.
      if (r == Role::Viewer && v.controller != a() && !v.settings.viewer_ink) return;
    }
    if (!valid_points(k.points)) return;
    if (!std::isfinite(k.width) || !(k.width > 0) || k.width > kMaxWidth) return;
    if (k.text && char_count(*k.text) > kMaxShapeTextChars) return;
    Shape s;
    s.color = normalize_color(k.color);
    s.points = k.points;
    s.text = k.text;
    s.id = op.id;
    s.width = k.width;
    s.layer = k.layer;
    s.fade = k.fade;
    s.tool = k.tool;
    v.shape_index[op.id] = v.shapes.size();
    v.shapes.push_back(std::move(s));
  }
  void operator()(const ShapeAppend& k) {
    if (!valid_points(k.points)) return;
    // The shape is looked up under the author's own actor, so nobody can extend, end or undo the
    // shape of another.
    Shape* s = live_shape(v, OpId{a(), k.shape_seq});
    // A batch that would pass the limit is dropped whole: at 19900 points, 200 more are refused
    // while 100 still fit.
    if (!s || s->ended || s->points.size() + k.points.size() > kMaxPointsPerShape) return;
    s->points.insert(s->points.end(), k.points.begin(), k.points.end());
  }
  void operator()(const ShapeEnd& k) {
    if (Shape* s = live_shape(v, OpId{a(), k.shape_seq})) s->ended = true;
  }
  void operator()(const Undo& k) { remove_shape(v, OpId{a(), k.shape_seq}); }
  // Removes only shapes the author had seen, so one drawn concurrently survives. With seen {5: 3},
  // shapes 2 and 3 of actor 5 go and shape 4 stays. Without privilege, only the author's own
  // shapes are affected.
  void operator()(const Clear& k) {
    if (k.seen.empty()) return;
    const bool privileged = a() == v.owner || is_presenter(v, a()) || v.controller == a();
    // Collected first because remove_shape erases from the map being walked.
    std::vector<OpId> doomed;
    for (const auto& [id, slot] : v.shape_index) {
      const Shape& s = *v.shapes[slot];
      if (s.layer != k.layer) continue;
      if (!privileged && id.actor != a()) continue;
      auto seen = k.seen.find(id.actor);
      if (seen != k.seen.end() && seen->second >= id.seq) doomed.push_back(id);
    }
    for (const auto& id : doomed) remove_shape(v, id);
  }
  void operator()(const SetRole& k) {
    if (a() != v.owner || k.actor == v.owner) return;
    // May create an entry for an actor who has not joined; participants() leaves it out until the
    // join.
    v.participants[k.actor].role = k.role;
    if (k.role == Role::ViewOnly && v.controller == k.actor) v.controller.reset();
  }
  void operator()(const SetController& k) {
    if (a() != v.owner && !is_presenter(v, a()) && v.controller != a()) return;
    // Releasing control comes before the checks on the target, so it works under view_only as
    // well.
    if (!k.actor) {
      v.controller.reset();
      return;
    }
    const u64 t = *k.actor;
    if (v.settings.view_only) return;
    auto it = v.participants.find(t);
    const bool present = it != v.participants.end() && it->second.present;
    // The owner can be given control without being present.
    if (!present && t != v.owner) return;
    if (effective_role(v, t) == Role::ViewOnly) return;
    v.controller = t;
    if (it != v.participants.end()) it->second.hand = false;
  }
  void operator()(const RaiseHand& k) {
    auto it = v.participants.find(a());
    if (it != v.participants.end()) it->second.hand = k.up;
  }
  // Only for its author: nobody says that another records.
  void operator()(const Recording& k) {
    auto it = v.participants.find(a());
    if (it != v.participants.end()) it->second.recording = k.on;
  }
  void operator()(const SetSetting& k) {
    if (a() != v.owner && !is_presenter(v, a())) return;
    switch (k.setting.name) {
      case SettingName::ViewOnly:
        v.settings.view_only = k.setting.value;
        // Turning the setting off later does not give control back.
        if (k.setting.value) v.controller.reset();
        break;
      case SettingName::Whiteboard: v.settings.whiteboard = k.setting.value; break;
      case SettingName::ViewerInk: v.settings.viewer_ink = k.setting.value; break;
    }
  }
};

}  // namespace

// Lowers the case but keeps the length: "#ABC" becomes "#abc", while "#12g" gives the fallback.
std::string normalize_color(std::string_view color) {
  if ((color.size() == 4 || color.size() == 7) && color[0] == '#') {
    std::string out(color);
    for (std::size_t i = 1; i < out.size(); ++i) {
      char c = out[i];
      if (c >= 'A' && c <= 'F')
        out[i] = static_cast<char>(c - 'A' + 'a');
      else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
        return std::string(kFallbackColor);
    }
    return out;
  }
  return std::string(kFallbackColor);
}

// Control characters are dropped without counting towards the 64, and the cut falls between
// characters, never inside one. The result may be empty.
std::string clean_name(std::string_view name) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < name.size() && kept < kMaxNameChars;) {
    std::size_t start = i;
    char32_t c = next_char(name, i);
    if (c < 32 || (c >= 127 && c <= 159)) continue;
    out.append(name.substr(start, i - start));
    ++kept;
  }
  return out;
}

void apply_op(DocView& view, const Op& op) {
  // Index 0 is Join, the one kind that an actor other than the owner may use before having joined.
  if (op.kind.index() != 0 && op.id.actor != view.owner) {
    auto it = view.participants.find(op.id.actor);
    if (it == view.participants.end() || !it->second.joined) return;
  }
  std::visit(Applier{view, op}, op.kind);
}

CollabDoc::CollabDoc(u64 local_actor, u64 owner, WallClockMs now_ms)
    : local_actor_(local_actor), owner_(owner), now_ms_(now_ms ? std::move(now_ms) : WallClockMs(system_ms)) {
  view_.owner = owner;
}

tr::base::Result<void, SyncError> CollabDoc::admit(Op op) {
  if (auto it = index_.find(op.id); it != index_.end()) {
    if (log_.at(it->second) == op) return tr::base::ok_result;
    return tr::base::Err{SyncError::equivocation(op.id)};
  }
  const OpKey key = key_of(op);
  index_[op.id] = key;
  clock_ = std::max(clock_, op.lamport);
  // Assigned, not raised to a maximum, so callers must admit the ops of each actor in ascending
  // seq order.
  vv_[op.id.actor] = op.id.seq;
  if (!rebuild_) {
    // After key (7, 2, 1), an op at (7, 3, 1) is applied at once, but one at (5, 3, 1) belongs
    // earlier and forces a replay. Until then further ops only enter the log.
    if (applied_through_ && !(key > *applied_through_)) {
      rebuild_ = true;
    } else {
      apply_op(view_, op);
      applied_through_ = key;
    }
  }
  log_.emplace(key, std::move(op));
  return tr::base::ok_result;
}

const Op* CollabDoc::op_by_id(const OpId& id) const {
  auto it = index_.find(id);
  if (it == index_.end()) return nullptr;
  // Log entries are never erased and map nodes do not move, so the pointer holds as long as the
  // document.
  return &log_.at(it->second);
}

Op CollabDoc::local_op(OpKind kind) {
  // With clock_ at 9 the op gets lamport 10 and sorts after the ops already logged, so it needs no
  // replay.
  Op op{OpId{local_actor_, next_seq_}, clock_ + 1, now_ms_(), std::move(kind)};
  ++next_seq_;
  clock_ = op.lamport;
  if (!admit(op)) {
    tr::base::diag("local op is always admissible");
    std::abort();
  }
  broadcast(std::nullopt, Ops{{op}});
  return op;
}

void CollabDoc::rebuild() {
  DocView fresh;
  // Must be set before the replay, since the rules compare authors with the owner.
  fresh.owner = owner_;
  for (const auto& [key, op] : log_) apply_op(fresh, op);
  applied_through_ = log_.empty() ? std::nullopt : std::optional<OpKey>(log_.rbegin()->first);
  rebuild_ = false;
  view_ = std::move(fresh);
}

// The reference is to the live view, whose content changes with later ops.
const DocView& CollabDoc::view() {
  if (rebuild_) rebuild();
  return view_;
}

std::vector<ParticipantInfo> CollabDoc::participants() {
  const DocView& v = view();
  std::vector<ParticipantInfo> out;
  for (const auto& [actor, p] : v.participants) {
    if (!p.joined) continue;
    ParticipantInfo info;
    info.name = p.name;
    info.color = p.color;
    info.actor = actor;
    info.role = effective_role(v, actor);
    info.view_only = info.role == Role::ViewOnly;
    info.is_owner = actor == v.owner;
    info.present = p.present;
    info.hand = p.hand;
    // Holding control outranks the role, so a Presenter in control is shown as Holder.
    info.control = v.controller == actor          ? ControlStanding::Holder
                   : info.role == Role::Presenter ? ControlStanding::Presenter
                                                  : ControlStanding::None;
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<Shape> CollabDoc::shapes() {
  std::vector<Shape> out;
  for (const auto& slot : view().shapes)
    if (slot) out.push_back(*slot);
  return out;
}

u32 CollabDoc::add_link(std::unique_ptr<CollabLink> link, std::optional<u64> peer, LinkKind kind) {
  const u32 id = next_link_id_++;
  bool dead = true;
  std::string hello = encode_wire(Hello{vv_});
  // A link whose Hello fails or is too large is still registered and gets an id, but starts out
  // dead.
  if (hello.size() <= kMaxMessageBytes) dead = !link->send(std::move(hello));
  // remove_link does not undo this: the actor stays reserved for this computer after its link has
  // gone.
  if (kind == LinkKind::Local && peer) local_link_actors_.insert(*peer);
  LinkEntry entry;
  entry.peer = peer;
  entry.link = std::move(link);
  entry.dead = dead;
  entry.kind = kind;
  links_.emplace(id, std::move(entry));
  return id;
}

std::unique_ptr<CollabLink> CollabDoc::remove_link(u32 id) {
  auto it = links_.find(id);
  if (it == links_.end()) return nullptr;
  auto link = std::move(it->second.link);
  links_.erase(it);
  return link;
}

void CollabDoc::broadcast(std::optional<u32> except, const Wire& message) {
  broadcast_encoded(except, encode_wire(message));
}

void CollabDoc::broadcast_encoded(std::optional<u32> except, const std::string& bytes) {
  for (auto& [id, entry] : links_) {
    if (id == except || entry.dead) continue;
    // The entry is only marked, not erased, so the loop stays valid and the remaining links still
    // get the message.
    if (!entry.link->send(bytes)) entry.dead = true;
  }
}

bool CollabDoc::reserved_for_local(u64 actor) const {
  return actor == local_actor_ || actor == owner_ || local_link_actors_.count(actor) > 0;
}

}  // namespace tr::collab
