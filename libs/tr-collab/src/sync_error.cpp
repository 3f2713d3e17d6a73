/*
 * Turns a SyncError into one line of text, with the kind deciding whether the op id, the actor or
 * the stored text goes into it.
 */
#include "tr/collab/sync_error.hpp"

#include "tr/collab/wire.hpp"

namespace tr::collab {

std::string SyncError::message() const {
  switch (kind) {
    case Kind::ZeroSeq: return "op " + to_string(id) + " has seq 0";
    case Kind::Equivocation: return "op " + to_string(id) + " conflicts with an admitted op of the same id";
    case Kind::PendingOverflow: return "too many pending ops from actor " + std::to_string(actor);
    case Kind::Io: return "io: " + text;
    case Kind::Json: return "bad message: " + text;
    case Kind::TooLarge: return "message over " + std::to_string(kMaxMessageBytes) + " bytes";
  }
  // Reached by a kind with no case above; the stored text is then the message.
  return text;
}

}  // namespace tr::collab
