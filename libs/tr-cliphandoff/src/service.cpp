/*
 * Answers the streams of a hand-off session and keeps its queues of offers. accept_handoff_streams
 * gives each accepted stream a detached thread, where serve_handoff_stream reads one prefix byte
 * and picks the handler for file traffic, an offer, a pull or a share ask. The handlers can run at
 * the same time and share the service's queues and paste table, which have a mutex each. They copy
 * what they need, so that no such lock is held during a transfer or a callback.
 */
#include "tr/cliphandoff/service.hpp"

#include "tr/base/hex_id.hpp"
#include "tr/base/thread.hpp"
#include "tr/cliphandoff/handoff_error.hpp"
#include "tr/files/client.hpp"
#include "tr/files/stream.hpp"
#include "tr/files/transfer.hpp"
#include "tr/session_files/session_stream.hpp"

namespace tr::cliphandoff {

using base::Err;
using session_files::SessionStream;

namespace {

// Passed to next_table as its wait, so that the accept loop gets back to its closed checks about
// every 200 ms while there is no open table.
constexpr std::chrono::milliseconds kAcceptWake{200};

// Both queues grow at the back, so the oldest offers go first. The caller holds the queue's mutex.
template <class T>
void trim_front(std::deque<T>& q) {
  while (q.size() > kMaxQueuedOffers) q.pop_front();
}

std::string_view as_text(const base::Bytes& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// The result tells whether the refusal could be written; a delivered refusal is a success to the
// caller.
base::Result<void, IoError> refuse(SessionStream& s, const std::string& text) {
  auto r = write_reply(s, false, text);
  s.close();
  return r;
}

// A frame that cannot be read or parsed ends in an error without a reply, whereas a parsed offer
// that breaks a rule is answered with the reason.
base::Result<void, IoError> serve_offer(HandoffService& svc, SessionStream& s) {
  auto body = read_handoff_frame(s);
  if (!body) return Err{std::move(body).error()};
  auto offer = parse_offer_msg(as_text(*body));
  if (!offer) return Err{IoError(stream::IoErrorKind::Other, offer.error())};
  if (!base::is_lower_hex(offer->id, 16)) return refuse(s, kBadOfferId);
  if (auto c = check_file_handoff(offer->manifest, svc.byte_cap); !c) return refuse(s, c.error().message());
  // One bad name refuses the whole offer, and nothing is queued before all entries have passed.
  for (const auto& e : offer->manifest.entries) {
    if (!check_handoff_name(e.name)) return refuse(s, unsafe_name_text(e.name));
  }
  // Taken now, because the next line moves the offer away.
  auto summary = offer_summary(offer->id, offer->manifest);
  // Queued before on_offer runs, so that a listener reacting at once finds the offer. The callback
  // runs without incoming_mu held and may call pending_offers.
  svc.push_incoming(std::move(*offer));
  if (svc.on_offer) svc.on_offer(summary);
  auto r = write_reply(s, true, std::nullopt);
  s.close();
  return r;
}

// Sends the files of one of this side's own offers into the asker's folder. After an accepting
// reply, the entries are uploaded one after another with a Progress message behind each, and Done
// at the end. The first failure sends Error instead and leaves the remaining entries out.
base::Result<void, IoError> serve_pull(HandoffService& svc, SessionStream& s) {
  auto body = read_handoff_frame(s);
  if (!body) return Err{std::move(body).error()};
  auto req = parse_pull_req(as_text(*body));
  if (!req) return Err{IoError(stream::IoErrorKind::Other, req.error())};
  if (!base::is_lower_hex(req->offer_id, 16) || !base::is_lower_hex(req->paste_id, 16) ||
      !base::is_lower_hex(req->token, 64)) {
    return refuse(s, kBadPullRequest);
  }
  // A copy, since remove_outgoing or a trim may drop the original while the uploads run.
  std::optional<OutgoingOffer> offer;
  {
    std::lock_guard lock(svc.outgoing_mu);
    for (const auto& o : svc.outgoing) {
      if (o.id == req->offer_id) {
        offer = o;
        break;
      }
    }
  }
  if (!offer) return refuse(s, kOfferNoLongerAvailable);
  const auto& entries = offer->manifest.entries;
  // dest[i] is the target name for entries[i], so the counts must agree before the loop below
  // indexes both.
  if (req->dest.size() != entries.size()) return refuse(s, kBadPullRequest);
  for (const auto& d : req->dest) {
    if (d.empty() || d.size() > 255) return refuse(s, kBadPullRequest);
  }
  // This comes before the accepting reply, because after that a failure has to travel as an Error
  // message instead of a refusal.
  if (offer->recheck) {
    if (auto v = verify_handoff_sources(offer->manifest, svc.byte_cap); !v) return refuse(s, v.error().message());
  }
  // The connector gets the table this request came in on and the paste id, by which the asker's
  // side finds its server.
  auto client = files::FileClient::make(
      std::make_shared<session_files::HandoffConnector>(req->paste_id, s.handle().table()), req->token);
  if (auto w = write_reply(s, true, std::nullopt); !w) return w;
  const auto opts = session_files::handoff_upload_opts();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    // The job id is built from the offer and the entry, for example "clip-0123456789abcdef-a.txt",
    // so another pull of the same offer yields the same ids.
    auto job = files::upload_job(client, "clip-" + offer->id + "-" + e.name, e.path, "paste", req->dest[i], opts,
                                 std::make_shared<files::CancelToken>(), [](const files::TransferJob&) {});
    // An upload can fail with no job at all or with a job that ended in another status than Done;
    // both become one text that starts with the entry's name.
    std::optional<std::string> failure;
    if (!job) {
      failure = e.name + ": " + job.error().message();
    } else if (job->status != files::JobStatus::Done) {
      failure = e.name + ": transfer ended as " + std::string(files::job_status_name(job->status)) + ": " +
                job->error.value_or("");
    }
    if (failure) {
      auto w = write_pull_msg(s, {PullMsg::Kind::Error, *failure});
      s.close();
      return w;
    }
    if (auto w = write_pull_msg(s, {PullMsg::Kind::Progress, {}}); !w) return w;
  }
  auto w = write_pull_msg(s, {PullMsg::Kind::Done, {}});
  s.close();
  return w;
}

// The person's answer to the other computer's ask, or a refusal once the ask
// lapsed or the session ended. A yes grants that computer a code of its own
// for this session (a no is files_share_answer's to act on).
base::Result<void, IoError> serve_share(HandoffService& svc, SessionStream& s) {
  // Starts as a refusal, and only a granted token turns it into a yes.
  ShareReply reply{false, std::nullopt, std::string(kShareUnavailable)};
  if (svc.share.on_ask && svc.share.grantor) {
    auto id = svc.share_asks.open();
    // Past the open asks' cap the person is not asked.
    reply.error = id ? kShareDenied : kShareTooManyAsks;
    if (id) {
      // The ask is already open at this point, so even an immediate answer finds its entry.
      svc.share.on_ask(*id, svc.peer);
      // Blocks this stream's thread until there is an answer, the time runs out or the wait is
      // cancelled. A closed table cancels it too, as the reply could no longer reach the asker.
      auto allowed = svc.share_asks.wait(*id, std::chrono::steady_clock::now() + svc.share_ask_wait, [&svc, &s] {
        return svc.closed.load(std::memory_order_acquire) ||
               stream::stream_table_closed_reason(*s.handle().table()).has_value();
      });
      if (allowed && *allowed) {
        if (auto token = svc.share.grantor->grant(svc.session_id, svc.peer)) {
          reply = {true, std::move(*token), std::nullopt};
        } else {
          reply.error = kShareUnavailable;
        }
        // A session that ended while the person answered may already have
        // had its grants ended: this one would outlive it.
        if (svc.closed.load(std::memory_order_acquire)) svc.share.grantor->deny(svc.session_id, svc.peer);
      }
    }
  }
  auto w = write_json_frame(s, share_reply_json(reply));
  s.close();
  return w;
}

}  // namespace

// Past kMaxQueuedOffers the oldest offer falls out, and a later pull for it is refused with
// kOfferNoLongerAvailable.
void HandoffService::push_outgoing(OutgoingOffer offer) {
  std::lock_guard lock(outgoing_mu);
  outgoing.push_back(std::move(offer));
  trim_front(outgoing);
}

// An unknown id changes nothing, and a pull already under way goes on with its own copy.
void HandoffService::remove_outgoing(const std::string& id) {
  std::lock_guard lock(outgoing_mu);
  std::erase_if(outgoing, [&](const OutgoingOffer& o) { return o.id == id; });
}

void HandoffService::push_incoming(OfferMsg offer) {
  std::lock_guard lock(incoming_mu);
  incoming.push_back(std::move(offer));
  trim_front(incoming);
}

std::vector<OfferSummary> HandoffService::pending_offers() {
  std::lock_guard lock(incoming_mu);
  std::vector<OfferSummary> out;
  for (const auto& o : incoming) out.push_back(offer_summary(o.id, o.manifest));
  return out;
}

base::Result<void, IoError> serve_handoff_stream(const std::shared_ptr<HandoffService>& service,
                                                 stream::StreamHandle handle) {
  // Owned through a pointer because the file branch gives the stream away to serve_file_stream,
  // while the other handlers only borrow it.
  auto s = std::make_unique<SessionStream>(std::move(handle));
  std::uint8_t prefix = 0;
  if (auto r = read_exact(*s, std::span(&prefix, 1)); !r) return r;
  switch (prefix) {
    case session_files::kFilePrefix: {
      session_files::FileStreamServers servers;
      if (service->share.shared_folders) {
        // Both callbacks hold service by reference, so they are valid only while this call runs.
        servers.shared_folders = [&service](std::unique_ptr<files::DuplexStream> stream) {
          return service->share.shared_folders(service->session_id, service->peer, std::move(stream));
        };
      }
      servers.paste = [&service](const std::string& paste_id) -> std::shared_ptr<files::FileServer> {
        std::lock_guard lock(service->pastes_mu);
        auto it = service->pastes.find(paste_id);
        // The returned pointer shares ownership, so a stream in progress keeps its server alive
        // after the paste has erased the entry. Null means that no such paste is registered.
        return it == service->pastes.end() ? nullptr : it->second;
      };
      return session_files::serve_file_stream(std::move(s), servers);
    }
    case session_files::kOfferPrefix: return serve_offer(*service, *s);
    case session_files::kPullPrefix: return serve_pull(*service, *s);
    case session_files::kSharePrefix: return serve_share(*service, *s);
    default: s->close(); return base::ok_result;
  }
}

// Takes the service by value, so the loop itself keeps it alive until the service or the channel
// is closed.
void accept_handoff_streams(std::shared_ptr<HandoffService> service) {
  session_files::FileChannel& channel = *service->channel;
  auto table = channel.current();
  while (!service->closed.load(std::memory_order_acquire) && !channel.closed()) {
    if (stream::stream_table_closed_reason(*table)) {
      // Either computer makes the next table when it next uses the channel.
      table = channel.next_table(table, kAcceptWake);
      continue;
    }
    auto accepted = stream::stream_table_accept(table);
    // A failed accept does not end the loop; the checks at its top decide whether to go on with
    // the table fetched here.
    if (!accepted) {
      table = channel.current();
      continue;
    }
    // The shared pointer makes the lambda copyable, although the handle itself is passed on by
    // move.
    auto handle = std::make_shared<stream::StreamHandle>(std::move(*accepted));
    auto t = base::spawn_named("tr-cliphandoff-stream",
                               [service, handle] { (void)serve_handoff_stream(service, std::move(*handle)); });
    // Nobody joins these threads; each captures the service and so keeps it alive until its stream
    // is done. If no thread could be started, the handle is released and the loop goes on.
    if (t) t->detach();
  }
}

}  // namespace tr::cliphandoff
