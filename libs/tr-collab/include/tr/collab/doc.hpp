#pragma once
// A collaboration session's replicated document: the append-only log of every
// admitted op in (lamport, actor, seq) order, and the view derived from it
// (participants, controller, shapes, chat, settings).
//
// The view depends on the log alone. Ops that arrive in key order are applied
// at once; one that lands below the last applied key only sets a flag, and the
// view is replayed from the log once, before it is next read. Applying never
// fails: an op the rules refuse stays in the log and changes nothing.
//
// The same object keeps the session's link table; a link is registered with
// the kind of the other end, because ops from a remote computer may not speak
// for this computer's own participants.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tr/base/result.hpp"
#include "tr/collab/records.hpp"
#include "tr/collab/sync_error.hpp"
#include "tr/collab/wire.hpp"

namespace tr::collab {

using u32 = std::uint32_t;

struct OpKey {
  u64 lamport = 0;
  u64 actor = 0;
  u64 seq = 0;
  auto operator<=>(const OpKey&) const = default;
};
inline OpKey key_of(const Op& op) { return {op.lamport, op.id.actor, op.id.seq}; }

struct Participant {
  std::string name;
  std::string color;
  bool joined = false;
  bool present = false;
  bool hand = false;
  bool recording = false;
  std::optional<Role> role;
  bool operator==(const Participant&) const = default;
};

struct ChatMessage {
  std::string text;
  std::vector<Attachment> attachments;
  OpId id;
  u64 from = 0;
  u64 ts_ms = 0;
  bool operator==(const ChatMessage&) const = default;
};

struct Shape {
  std::string color;
  std::vector<Point> points;
  std::optional<std::string> text;
  OpId id;
  float width = 0;
  Layer layer = Layer::Screen;
  bool fade = false;
  bool ended = false;
  Tool tool = Tool::Pen;
  bool operator==(const Shape&) const = default;
};

struct DocSettings {
  bool view_only = false;
  bool whiteboard = false;
  bool viewer_ink = false;
  bool operator==(const DocSettings&) const = default;
};

struct DocView {
  std::optional<u64> controller;
  std::vector<ChatMessage> chat;
  std::vector<std::optional<Shape>> shapes;  // an emptied slot is never reused
  std::map<OpId, std::size_t> shape_index;   // live shape -> its slot
  u64 owner = 0;
  std::map<u64, Participant> participants;
  DocSettings settings;
  bool operator==(const DocView&) const = default;
};

enum class ControlStanding { Holder, Presenter, None };

struct ParticipantInfo {
  std::string name;
  std::string color;
  u64 actor = 0;
  bool view_only = false;
  bool is_owner = false;
  bool present = false;
  bool hand = false;
  Role role = Role::Viewer;
  ControlStanding control = ControlStanding::None;
  bool operator==(const ParticipantInfo&) const = default;
};

// Local: a participant of this computer (the front end). Remote: another
// computer, which may speak only for actors that are not this computer's.
enum class LinkKind { Local, Remote };

// At most this many distinct actors may enter through one remote link; a
// remote peer carries its own few participants, never an unbounded crowd.
inline constexpr std::size_t kMaxActorsPerRemoteLink = 64;

struct LinkEntry {
  std::optional<u64> peer;
  std::unique_ptr<CollabLink> link;
  u64 foreign = 0;
  u64 stale = 0;
  bool dead = false;
  LinkKind kind = LinkKind::Local;
  std::set<u64> actors;  // remote links: the actors that entered through it
};

class CollabDoc {
 public:
  using WallClockMs = std::function<u64()>;

  // `now_ms` stamps local ops; the default reads the system clock.
  CollabDoc(u64 local_actor, u64 owner, WallClockMs now_ms = {});

  // Idempotent for an equal op; Equivocation for a different op of a known id.
  tr::base::Result<void, SyncError> admit(Op op);
  const Op* op_by_id(const OpId& id) const;
  // Makes, admits and sends to every link an op of the local actor.
  Op local_op(OpKind kind);

  const DocView& view();
  std::vector<ParticipantInfo> participants();
  std::vector<Shape> shapes();

  u32 add_link(std::unique_ptr<CollabLink> link, std::optional<u64> peer, LinkKind kind = LinkKind::Local);
  // Hands back the removed entry's link (released with it), or nullptr.
  std::unique_ptr<CollabLink> remove_link(u32 id);
  void broadcast(std::optional<u32> except, const Wire& message);
  // The same with a message already encoded.
  void broadcast_encoded(std::optional<u32> except, const std::string& bytes);

  // True when ops of `actor` may not come from a remote computer: this
  // computer's own participant, the owner, and every actor a local link was
  // registered for.
  bool reserved_for_local(u64 actor) const;

  const std::map<OpKey, Op>& log() const { return log_; }
  const PairList& vv() const { return vv_; }
  u64 clock() const { return clock_; }
  u64 local_actor() const { return local_actor_; }
  u64 owner() const { return owner_; }
  bool rebuild_pending() const { return rebuild_; }
  std::map<u32, LinkEntry>& links() { return links_; }
  const std::map<u32, LinkEntry>& links() const { return links_; }

 private:
  void rebuild();

  std::map<OpKey, Op> log_;
  std::map<OpId, OpKey> index_;
  PairList vv_;
  u64 clock_ = 0;
  u64 local_actor_;
  u64 next_seq_ = 1;
  u64 owner_;
  std::optional<OpKey> applied_through_;
  bool rebuild_ = false;
  DocView view_;
  WallClockMs now_ms_;

  std::map<u32, LinkEntry> links_;
  u32 next_link_id_ = 1;
  std::set<u64> local_link_actors_;
};

// The view rules, exposed for the tests of the single rules.
void apply_op(DocView& view, const Op& op);
std::string normalize_color(std::string_view color);
std::string clean_name(std::string_view name);

}  // namespace tr::collab
