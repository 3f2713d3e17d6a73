/*
 * Runs a front end command, given by name with positional JSON arguments, against the
 * collaboration state, the relay or the host's windows, and answers with JSON or an error text.
 * CollabCommands::invoke passes each call to run_collab_command, which picks a branch by name and
 * leaves the invite names to invite_command. Arguments are read through helpers that yield null,
 * an empty string or 0 for a missing or mistyped value. Only the invite branches lock the state
 * here; the others call out without holding its mutex.
 */
#include "tr/collab_host/collab_commands.hpp"

#include "tr/collab_host/relay.hpp"

namespace tr::collab_host {
namespace {

using base::Err;
using base::Json;
using Answer = base::Result<Json, std::string>;

// The null is static so that the returned reference stays valid after the call.
const Json& arg(const std::vector<Json>& args, std::size_t i) {
  static const Json kNull;
  return i < args.size() ? args[i] : kNull;
}

std::string text(const std::vector<Json>& args, std::size_t i) {
  const Json& v = arg(args, i);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Only a value held as an unsigned integer counts: -1, 2.5 or "7" all read as 0.
u64 number(const std::vector<Json>& args, std::size_t i) {
  const Json& v = arg(args, i);
  return v.is_number_unsigned() ? v.get<u64>() : 0;
}

// With the state locked: the invites of an open collaboration session. The
// invite commands make none: a session id that names none is refused, so
// invented ids leave nothing behind.
InviteBook* book_of(const CollabEnv& env, std::string_view session_id) {
  auto it = env.state->sessions.find(std::string(session_id));
  // The pointer reaches into the session, so it may be used only until the lock is released;
  // freeing the session destroys the book.
  return it == env.state->sessions.end() ? nullptr : &it->second->invites;
}

// Only a live session gets a collaboration: an invented id would otherwise
// leave a document (or windows) behind that no session's end ever frees.
bool session_live(const CollabEnv& env, std::string_view session_id) {
  // The first test matters because calling an empty std::function throws.
  return env.session_live && env.session_live(session_id);
}

// Each branch holds the lock just for the lookup and the book operation, and builds its answer
// afterwards. A name that is neither create nor revoke falls through to verification, so a further
// invite command needs its branch before that.
Answer invite_command(const CollabEnv& env, std::string_view name, const std::vector<Json>& args) {
  const std::string session_id = text(args, 0);
  if (name == "collab_invite_create") {
    auto mode = parse_invite_mode(text(args, 1));
    // Checked before the lookup, so a bad mode is reported even when the session has no
    // collaboration.
    if (!mode) return Err{std::string(kBadModeText)};
    std::string token;
    {
      std::lock_guard lock(env.state->mutex);
      InviteBook* book = book_of(env, session_id);
      if (book == nullptr) return Err{std::string(kNoCollabSessionText)};
      token = create_invite(*book, *mode, number(args, 2), invite_clock_ms());
    }
    return Json(token);
  }
  const std::string token = text(args, 1);
  if (name == "collab_invite_revoke") {
    base::Result<void, InviteError> revoked = base::ok_result;
    {
      std::lock_guard lock(env.state->mutex);
      InviteBook* book = book_of(env, session_id);
      if (book == nullptr) return Err{std::string(kNoCollabSessionText)};
      revoked = revoke_invite(*book, token);
    }
    if (!revoked) return Err{revoked.error().message()};
    return Json(nullptr);
  }
  std::optional<base::Result<InviteClaims, InviteError>> verified;
  {
    std::lock_guard lock(env.state->mutex);
    InviteBook* book = book_of(env, session_id);
    if (book == nullptr) return Err{std::string(kNoCollabSessionText)};
    verified = verify_invite(*book, token, invite_clock_ms());
  }
  // One star opens the optional, which is filled by now; the negation then tests the result inside
  // it.
  if (!*verified) return Err{verified->error().message()};
  const InviteClaims& c = **verified;
  Json claims = Json::object();
  claims["s"] = c.s;
  claims["m"] = std::string(invite_mode_name(c.m));
  claims["e"] = c.e;
  claims["n"] = c.n;
  return claims;
}

}  // namespace

Answer run_collab_command(const CollabEnv& env, CollabWindowShell* windows, std::string_view name,
                          const std::vector<Json>& args, std::string_view window) {
  if (name == "collab_open") {
    if (!session_live(env, text(args, 0))) return Err{std::string(kNoLiveSessionText)};
    auto handle = open_collab_session(env, text(args, 0), number(args, 1), window);
    if (!handle) return Err{handle.error().message()};
    return Json(*handle);
  }
  if (name == "collab_send" || name == "collab_send_unreliable") {
    auto sent = hand_in(*env.state, static_cast<u32>(number(args, 0)), text(args, 1), name == "collab_send");
    if (!sent) return Err{sent.error().message()};
    return Json(nullptr);
  }
  if (name == "collab_attach_presence") {
    std::optional<u64> peer;
    // Null leaves the peer unset and skips the range check, whereas a given 0 is checked like any
    // other actor.
    if (!arg(args, 1).is_null()) peer = number(args, 1);
    if (peer && !actor_allowed(*peer)) return Err{CollabError{CollabError::Kind::ActorRange}.message()};
    return Json(attach_relay_link(env, text(args, 0), peer));
  }
  if (name == "collab_close") {
    close_local_link(env, static_cast<u32>(number(args, 0)));
    return Json(nullptr);
  }
  if (name == "collab_host_surfaces") {
    // Tested before the session, so without a shell even an unknown id gets the monitor text.
    if (windows == nullptr) return Err{std::string(kNoMonitorText)};
    if (!session_live(env, text(args, 0))) return Err{std::string(kNoLiveSessionText)};
    auto opened = open_collab_host_surfaces(*windows, text(args, 0),
                                            arg(args, 1).is_boolean() && arg(args, 1).get<bool>(), device_name_of(env));
    if (!opened) return Err{std::move(opened.error())};
    return Json(nullptr);
  }
  if (name == "collab_host_surfaces_close") {
    // Liveness is not asked here, so windows can still be closed after their session has ended.
    if (windows != nullptr) close_collab_host_surfaces(*windows, text(args, 0));
    return Json(nullptr);
  }
  if (name.starts_with("collab_invite_")) return invite_command(env, name, args);
  return Err{"Command " + std::string(name) + " not found"};
}

void CollabCommands::invoke(const ipc::CallContext& context, const ipc::CommandSpec& command, std::vector<Json> args,
                            ipc::InvokeDone done) {
  auto answer = run_collab_command(env_, windows_.get(), command.name, args, context.window_label);
  if (answer) {
    // Success carries serialized JSON, so a command with nothing to return answers the text null;
    // an error goes out as plain text, not as JSON.
    done(ipc::InvokeResult{true, base::dump_json(*answer)});
  } else {
    done(ipc::InvokeResult{false, std::move(answer.error())});
  }
}

}  // namespace tr::collab_host
