#pragma once
// The error of one link's message during synchronisation. Each one costs the
// sending link (it is marked dead) and one line on standard error.

#include <string>

#include "tr/collab/records.hpp"

namespace tr::collab {

struct SyncError {
  enum class Kind { ZeroSeq, Equivocation, PendingOverflow, Io, Json, TooLarge };
  Kind kind = Kind::Json;
  OpId id;           // ZeroSeq, Equivocation
  u64 actor = 0;     // PendingOverflow
  std::string text;  // Io: the link's error; Json: the encoding or decoding error

  static SyncError zero_seq(OpId id) { return {Kind::ZeroSeq, id, 0, {}}; }
  static SyncError equivocation(OpId id) { return {Kind::Equivocation, id, 0, {}}; }
  static SyncError pending_overflow(u64 actor) { return {Kind::PendingOverflow, {}, actor, {}}; }
  static SyncError io(std::string t) { return {Kind::Io, {}, 0, std::move(t)}; }
  static SyncError json(std::string t) { return {Kind::Json, {}, 0, std::move(t)}; }
  static SyncError too_large() { return {Kind::TooLarge, {}, 0, {}}; }

  std::string message() const;
};

}  // namespace tr::collab
