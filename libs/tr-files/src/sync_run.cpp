/*
 * Builds the plan of a folder sync and later carries it out. Planning walks the local folder,
 * lists the remote one and compares the two; both trees stay in the plan as a record of what the
 * preview saw. The run looks at each file again before it transfers or deletes it and acts only if
 * the file still matches that record. It makes folders first, takes the other items in plan order,
 * then saves the pair's baseline and sends a final summary. A refused item adds an error text and
 * the run goes on; a cancel ends it after the current item.
 */
#include "tr/files/sync_run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "tr/base/thread.hpp"
#include "tr/files/beneath.hpp"
#include "tr/files/partial_file.hpp"
#include "tr/files/path_safety.hpp"
#include "tr/files/transfer.hpp"

namespace tr::files {
namespace {

using tr::base::Err;
using tr::base::Json;

// Serves as the error text of a transfer that ended without one of its own. Only a first letter
// from a to z is raised, by ASCII arithmetic: 'p' - 'a' + 'A' is 'P'. An empty name stays empty.
std::string status_title(JobStatus s) {
  std::string n(job_status_name(s));
  if (!n.empty() && n[0] >= 'a' && n[0] <= 'z') n[0] = static_cast<char>(n[0] - 'a' + 'A');
  return n;
}

// A write refused because a link lies on the way reads as such, not as the
// kernel's "Too many levels of symbolic links".
std::string local_error_text(const FileIoError& e) {
  if (e.err == ELOOP || e.err == EXDEV) return "a symbolic link is on the way; sync never writes through links";
  return e.text;
}

// The local folder of a run, opened once; every item is resolved beneath it.
class LocalFolder {
 public:
  // A folder that cannot be opened does not end the run: the reason is kept, and each later call
  // on this object returns it as that item's error.
  explicit LocalFolder(const std::filesystem::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
      fd_.reset(fd);
    else
      error_ = errno_error(errno);
  }

  // The folder that holds the item's last part: made (with its missing
  // parents) when `create`, else only opened; links on the way are refused.
  tr::base::Result<UniqueFd, std::string> parent(const std::vector<std::string>& parts, bool create) const {
    if (!fd_.valid()) return Err{error_.text};
    // `parts` must not be empty, or end() - 1 is undefined; the run calls this only after
    // local_item_path accepted the same path. {"a", "b", "c.txt"} leaves {"a", "b"}.
    std::vector<std::string> up(parts.begin(), parts.end() - 1);
    if (create) {
      auto d = make_dirs_beneath(fd_.get(), up, true);
      if (!d) return Err{local_error_text(d.error())};
      return std::move(*d);
    }
    // An item at the top level has no folders above it, so "." opens the run's folder itself and
    // the caller still gets a descriptor of its own to close.
    auto d = open_beneath(fd_.get(), up.empty() ? "." : join_components(up), {O_RDONLY | O_DIRECTORY, 0, true});
    if (!d) return Err{local_error_text(d.error())};
    return std::move(*d);
  }

  // Unlike parent(), this makes the last part as a folder too. The descriptor of the new folder is
  // closed on return, since only its existence matters.
  tr::base::Result<void, std::string> make_folder(const std::vector<std::string>& parts) const {
    if (!fd_.valid()) return Err{error_.text};
    auto d = make_dirs_beneath(fd_.get(), parts, true);
    if (!d) return Err{local_error_text(d.error())};
    return tr::base::ok_result;
  }

 private:
  // Either this is valid or `error_` holds why the open failed; the methods test it before they
  // use the descriptor.
  UniqueFd fd_;
  FileIoError error_;
};

// A job reaches the file through the already-resolved folder descriptor, so
// nothing on the way can be swapped for a link once it was checked.
std::string fd_path(const UniqueFd& folder, const std::string& name) {
  // With descriptor 7 and "a.txt" this gives "/proc/self/fd/7/a.txt". The text holds no reference
  // to the descriptor, so `folder` must stay open for as long as a job uses the path.
  return "/proc/self/fd/" + std::to_string(folder.get()) + "/" + name;
}

// The metadata of an item's file that exists, refusing anything but a plain file.
tr::base::Result<std::optional<struct stat>, std::string> plain_file_at(int folder, const std::string& name) {
  auto st = stat_at(folder, name);
  if (!st) {
    // Absence is an answer and not a failure: an empty optional lets a download go ahead and a
    // delete count as done. Other errors are passed on.
    if (st.error().kind == IoKind::NotFound) return std::optional<struct stat>{};
    return Err{st.error().text};
  }
  // The regular-file test below would refuse a link as well; testing it first only gives the
  // clearer reason.
  if (S_ISLNK(st->st_mode)) return Err{std::string("a symbolic link is in its place; sync never writes through links")};
  if (!S_ISREG(st->st_mode)) return Err{std::string("not a regular file")};
  return std::optional<struct stat>{*st};
}

// Whether one side still holds at an item's path what the preview saw there:
// nothing, or a file (or folder) of the same size, time and identity.
bool as_previewed(const SyncTree& tree, const std::string& path, const std::optional<SyncEntry>& now) {
  auto it = tree.find(path);
  // Nothing then and nothing now is a match; a file that has appeared since is not. The line below
  // covers the rest: an entry that has vanished, or one that differs.
  if (it == tree.end()) return !now;
  return now && still_as_seen(it->second, *now);
}

// The folder flag can be a fixed false because plain_file_at lets only regular files through. An
// empty input stays empty, which as_previewed reads as "nothing there".
std::optional<SyncEntry> local_entry(const std::optional<struct stat>& st) {
  if (!st) return std::nullopt;
  return SyncEntry{static_cast<std::uint64_t>(st->st_size), mtime_ms_of(*st), false, file_identity(*st)};
}

// What a transfer may replace at the item's path: the file the preview saw
// on the receiving side, or nothing.
SeenTarget seen_target(const SyncTree& tree, const std::string& path) {
  // The run's own check comes before the transfer, which can take long. Handing this on as the
  // job's `replaces` carries the same condition into the transfer, so a change made while chunks
  // are moving is noticed as well.
  auto it = tree.find(path);
  if (it == tree.end()) return SeenTarget{};
  return SeenTarget{true, it->second.size, it->second.mtime_ms, it->second.identity};
}

// An error means the peer could not be asked; false means it answered and the item differs. The
// caller reports the two with different texts.
ClientResult<bool> remote_as_previewed(FileClient& client, const StoredSyncPlan& plan, const std::string& item_path,
                                       const std::string& remote) {
  auto st = file_client_stat(client, plan.root, remote);
  if (!st) return Err{std::move(st).error()};
  std::optional<SyncEntry> now;
  if (*st) {
    const FileEntry& e = **st;
    // A link or a device never appears in a listing the plan was made from.
    if (e.kind != EntryKind::File && e.kind != EntryKind::Dir) return false;
    // A folder is compared with size 0 and no identity, whatever the peer reports for them; its
    // time and its kind still count.
    const bool folder = e.kind == EntryKind::Dir;
    now = SyncEntry{folder ? 0 : e.size, e.mtime_ms, folder, folder ? std::nullopt : e.identity};
  }
  return as_previewed(plan.remote_tree, item_path, now);
}

// An item that ends with one of these texts is counted in `failed`, and the text goes to the
// summary's errors behind the item's path.
constexpr std::string_view kLocalChanged = "skipped: the copy here changed since the preview";
constexpr std::string_view kRemoteChanged = "skipped: the remote copy changed since the preview";
constexpr std::string_view kSourceGone = "skipped: the file is no longer there";

}  // namespace

std::string local_folder_unreadable_text(std::string_view folder, std::string_view why) {
  return "cannot read " + std::string(folder) + " on this computer: " + std::string(why);
}

SyncOptions make_sync_options(std::uint64_t default_lanes, std::uint64_t default_chunk_mb, bool two_way,
                              bool delete_extras) {
  SyncOptions o;
  o.transfer.lanes = default_lanes;
  // The product is capped before it is narrowed to 32 bits. 8 MB gives 8388608; 4096 MB gives
  // 4294967296, one more than fits, and becomes 4294967295, where a bare cast would yield 0.
  std::uint64_t chunk = default_chunk_mb * 1024 * 1024;
  o.transfer.chunk_size = static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk, 0xFFFFFFFFu));
  // This bounds the resends of a chunk refused for a wrong hash. It also sets the upload's commit
  // passes: 1 + min(5, 3) = 4.
  o.transfer.max_retries = 5;
  // A lane gives up once it has been failing for longer than this. An upload's commit waits
  // longer, as it takes the larger of this and 600 seconds.
  o.transfer.reconnect_secs = 60;
  // Overwrite does not mean unconditional here: the run gives each transfer the target the preview
  // saw, and only that one may be replaced.
  o.transfer.conflict = ConflictPolicy::Overwrite;
  o.transfer.delta = true;
  o.transfer.verify = VerifyMode::Chunks;
  // An upload offers content-defined chunks only when `delta` is on as well, so the two belong
  // together.
  o.transfer.cdc = true;
  o.two_way = two_way;
  o.delete_extras = delete_extras;
  return o;
}

// Both wrappers share one signature, local path before root and remote path, so that the run can
// pick either and call it the same way.
SyncTransferFn sync_upload_job() {
  return [](const std::shared_ptr<FileClient>& client, const std::string& id, const std::string& local,
            const std::string& root, const std::string& remote, const TransferOpts& opts,
            const std::shared_ptr<CancelToken>& token, ProgressCallback progress, const SeenTarget& replaces) {
    return upload_job(client, id, local, root, remote, opts, token, progress, replaces);
  };
}

SyncTransferFn sync_download_job() {
  return [](const std::shared_ptr<FileClient>& client, const std::string& id, const std::string& local,
            const std::string& root, const std::string& remote, const TransferOpts& opts,
            const std::shared_ptr<CancelToken>& token, ProgressCallback progress, const SeenTarget& replaces) {
    // download_job wants root and remote before the local path. All three are strings, so the
    // compiler would not notice a wrong order.
    return download_job(client, id, root, remote, local, opts, token, progress, replaces);
  };
}

// The local walk comes first, so an unreadable local folder fails before the peer is asked for its
// listing.
ClientResult<StoredSyncPlan> build_sync_plan(FileClient& client, const std::filesystem::path& local,
                                             const std::string& root, const std::string& remote_path,
                                             const SyncOptions& options, const SyncBaseline* baseline) {
  auto walk = walk_local_folder(local);
  if (!walk) return Err{FileClientError::other(local_folder_unreadable_text(local.string(), walk.error().text))};
  auto listing = file_client_tree(client, root, remote_path, options.max_entries);
  if (!listing) return Err{listing.error()};

  // `pair_key` is not filled in here. Whoever wants the run to save a baseline must set it on the
  // returned plan, because the run saves none under an empty key.
  StoredSyncPlan plan;
  plan.local = local;
  plan.root = root;
  plan.remote_path = remote_path;
  plan.mode = options.two_way ? SyncMode::TwoWay : SyncMode::OneWay;
  plan.truncated = listing->truncated;
  plan.options = options;
  // The entries move into the plan before the comparison, which then reads them from there. They
  // must stay in the plan unchanged, since the run checks each file against them.
  plan.local_tree = std::move(walk->entries);
  plan.remote_tree = remote_tree_entries(listing->entries, remote_path);
  // `truncated` speaks of the remote listing alone, while `partial` is set when either side is
  // incomplete; the run hands `partial` on to next_baseline.
  plan.partial = walk->partial || listing->truncated;
  PlanBody body = compare_trees({plan.local_tree, walk->partial, plan.remote_tree, listing->truncated, baseline,
                                 std::move(walk->unreadable), remote_tree_folders(listing->unreadable, remote_path)},
                                {options.two_way, options.delete_extras, options.tolerance_ms});
  plan.items = std::move(body.items);
  plan.notes = std::move(body.notes);
  plan.upload_bytes = body.upload_bytes;
  plan.download_bytes = body.download_bytes;
  plan.unchanged = body.unchanged;
  return plan;
}

// The two trees are left out, so this JSON is not enough to run from; the run needs the stored
// plan itself.
Json sync_plan_json(std::string_view plan_id, const StoredSyncPlan& plan) {
  Json items = Json::array();
  for (const auto& i : plan.items) items.push_back(sync_item_json(i));
  Json j = Json::object();
  j["planId"] = std::string(plan_id);
  j["mode"] = std::string(wire_name(plan.mode));
  j["root"] = plan.root;
  j["remotePath"] = plan.remote_path;
  j["items"] = std::move(items);
  j["uploadBytes"] = plan.upload_bytes;
  j["downloadBytes"] = plan.download_bytes;
  j["unchanged"] = plan.unchanged;
  j["truncated"] = plan.truncated;
  Json notes = Json::array();
  for (const auto& n : plan.notes) notes.push_back(sync_note_json(n));
  j["notes"] = std::move(notes);
  return j;
}

// Builds a path for display and for error texts by joining the checked parts one at a time:
// "a/b.txt" under "/data" gives "/data/a/b.txt". It does not look at the disk, so links are not
// noticed here; file access goes through LocalFolder instead.
tr::base::Result<std::filesystem::path, std::string> local_item_path(const std::filesystem::path& local,
                                                                     std::string_view item_path) {
  auto parts = split_remote_path(item_path);
  if (!parts) return Err{"refusing remote path " + std::string(item_path) + ": " + parts.error().message()};
  if (parts->empty()) return Err{"refusing empty remote path " + std::string(item_path)};
  std::filesystem::path p = local;
  for (const auto& c : *parts) p /= c;
  return p;
}

TransferJob sync_overall_job(const SyncSummary& s) {
  TransferJob j;
  // Once a transfer has returned a record, the latest one is the base, so its name, direction and
  // status show through. Only the byte totals are replaced by those of the whole run, further
  // down.
  if (s.current_job) {
    j = *s.current_job;
  } else {
    j.id = "sync";
    j.name = "Sync";
    j.direction = TransferDirection::Upload;
    // Rounds up: 0 bytes give 0 chunks, exactly one chunk's worth gives 1, and one byte more gives
    // 2.
    j.total_chunks = static_cast<std::uint32_t>((s.bytes_total + kSyncOverallChunk - 1) / kSyncOverallChunk);
    j.lanes = 1;
    j.status = s.finished ? JobStatus::Done : JobStatus::Running;
    j.wire_bytes = s.bytes_done;
  }
  j.total_bytes = s.bytes_total;
  j.done_bytes = s.bytes_done;
  return j;
}

Json sync_summary_json(const SyncSummary& s) {
  Json j = Json::object();
  j["filesTotal"] = s.files_total;
  j["filesDone"] = s.files_done;
  j["bytesTotal"] = s.bytes_total;
  j["bytesDone"] = s.bytes_done;
  j["skipped"] = s.skipped;
  j["failed"] = s.failed;
  j["current"] = s.current ? Json(*s.current) : Json(nullptr);
  j["currentProgress"] = s.current_job ? write_transfer_job(*s.current_job) : Json(nullptr);
  j["finished"] = s.finished;
  j["errors"] = s.errors;
  return j;
}

// A null pointer becomes a JSON null, so both keys are present in each message and a reader tells
// progress from the end by which one is filled.
std::string sync_progress_json(std::string_view plan_id, const TransferJob* progress, const SyncSummary* done) {
  Json j = Json::object();
  j["planId"] = std::string(plan_id);
  j["progress"] = progress ? write_transfer_job(*progress) : Json(nullptr);
  j["done"] = done ? sync_summary_json(*done) : Json(nullptr);
  return tr::base::dump_json(j);
}

// Works on the calling thread until the plan is through or cancelled. `env.client` must be set,
// while the token, `emit`, `baselines` and `unregister` may be empty.
SyncSummary run_sync_plan(const std::string& plan_id, const StoredSyncPlan& plan, SyncRunEnv& env) {
  SyncSummary s;
  for (const auto& i : plan.items) {
    // Folders count neither as files nor as bytes, so a plan of folders alone has a total of 0.
    if (i.action == SyncAction::MkdirLocal || i.action == SyncAction::MkdirRemote) continue;
    ++s.files_total;
    s.bytes_total += i.bytes;
  }
  auto emit = [&](const TransferJob* progress, const SyncSummary* done) {
    if (env.emit) env.emit(sync_progress_json(plan_id, progress, done));
  };
  // Only adds the text; `failed` is raised separately in the item loop. A folder that could not be
  // made therefore appears in `errors` without being counted.
  auto fail = [&](const SyncItem& item, const std::string& text) { s.errors.push_back(item.path + ": " + text); };
  const LocalFolder folder(plan.local);
  std::vector<RunOutcome> outcomes;
  outcomes.reserve(plan.items.size());
  // One row per item in the same order, so that an item's index finds its row. Rows of folders,
  // and of items a cancel left out, stay unattempted.
  for (const auto& i : plan.items) outcomes.push_back(RunOutcome{i.path, i.action, false, false, {}});
  std::set<std::string> unfinished_uploads;

  // Folders first, without progress and without looking at the token.
  for (const auto& item : plan.items) {
    if (item.action != SyncAction::MkdirLocal && item.action != SyncAction::MkdirRemote) continue;
    if (item.action == SyncAction::MkdirLocal) {
      auto parts = split_remote_path(item.path);
      if (!parts || parts->empty()) {
        // The path was just refused by the same split that local_item_path makes, so that call is
        // sure to return an error, and it supplies the wording.
        fail(item, local_item_path(plan.local, item.path).error());
        continue;
      }
      if (auto r = folder.make_folder(*parts); !r) fail(item, r.error());
    } else {
      auto r = file_client_mkdir(*env.client, plan.root, sync_remote_item_path(plan.remote_path, item.path));
      if (!r) fail(item, r.error().message());
    }
  }

  for (std::size_t index = 0; index < plan.items.size(); ++index) {
    const SyncItem& item = plan.items[index];
    if (item.action == SyncAction::MkdirLocal || item.action == SyncAction::MkdirRemote) continue;
    {
      TransferJob overall = sync_overall_job(s);
      emit(&overall, nullptr);
    }
    RunOutcome& outcome = outcomes[index];
    // Set before any check, so that next_baseline can tell an item that was tried and refused from
    // one the run never reached.
    outcome.attempted = true;
    // Separates "the transfer went well" from "its result may be recorded": it turns false when
    // the local file cannot be looked at afterwards.
    bool settled = true;
    const std::string remote = sync_remote_item_path(plan.remote_path, item.path);
    bool ok = false;
    std::string error;

    if (item.action == SyncAction::DeleteRemote) {
      // The remote deletes the file only while it is as previewed, so that
      // an edit made there since is never lost.
      auto seen = plan.remote_tree.find(item.path);
      // Without a file entry from the preview there is no state to demand of the peer, so the
      // delete is not even requested.
      if (seen == plan.remote_tree.end() || seen->second.folder) {
        error = std::string(kKeptChanged);
      } else {
        EntryState expect{EntryKind::File, seen->second.size, seen->second.mtime_ms, seen->second.identity};
        auto r = file_client_delete(*env.client, plan.root, remote, expect);
        ok = r.ok();
        if (!ok) error = r.error().message();
      }
    } else {
      // Both calls split the same path, so once `shown` has a value, `parts` is valid and not
      // empty. Of the actions handled here, only a download may create the missing folders above
      // its file.
      auto shown = local_item_path(plan.local, item.path);
      auto parts = split_remote_path(item.path);
      if (!shown) {
        error = shown.error();
      } else if (auto parent = folder.parent(*parts, item.action == SyncAction::Download); !parent) {
        error = parent.error();
      } else {
        const std::string& name = parts->back();
        auto existing = plain_file_at(parent->get(), name);
        if (!existing) {
          error = existing.error();
        } else if (item.action == SyncAction::DeleteLocal) {
          // Never remove what may be the only copy: a file changed since the
          // preview, or one whose upload in this run did not finish, stays.
          if (!existing->has_value()) {
            ok = true;  // already gone
          } else if (unfinished_uploads.count(item.path) != 0) {
            // This works only for an upload that came earlier in the plan, as the set is filled
            // while the loop runs.
            error = "kept: its upload did not finish";
          } else if (!as_previewed(plan.local_tree, item.path, local_entry(*existing))) {
            error = std::string(kKeptChanged);
          } else if (::unlinkat(parent->get(), name.c_str(), 0) != 0) {
            error = errno_error(errno).text;
          } else {
            ok = true;
          }
        } else if (item.action == SyncAction::Upload && !existing->has_value()) {
          error = std::string(kSourceGone);
        } else if (!as_previewed(plan.local_tree, item.path, local_entry(*existing))) {
          // A transfer replaces its target: one whose source or target was
          // edited after the preview would overwrite work made since.
          error = std::string(kLocalChanged);
        } else if (auto remote_same = remote_as_previewed(*env.client, plan, item.path, remote); !remote_same) {
          // The peer is asked last, after the local checks have passed, so an item refused for a
          // local reason costs no request.
          error = remote_same.error().message();
        } else if (!*remote_same) {
          error = std::string(kRemoteChanged);
        } else {
          const bool up = item.action == SyncAction::Upload;
          const std::string display = shown->string();
          // The job knows the file only by its /proc path, which means nothing to a user, so each
          // record gets the real path before it goes out.
          ProgressCallback progress = [&emit, display](const TransferJob& j) {
            TransferJob copy = j;
            copy.local = display;
            emit(&copy, nullptr);
          };
          const SyncTransferFn& run = up ? env.upload : env.download;
          // The target is looked up in the tree of the receiving side: the remote tree for an
          // upload, the local one for a download.
          auto r = run(env.client, item.path, fd_path(*parent, name), plan.root, remote, plan.options.transfer,
                       env.token, progress, seen_target(up ? plan.remote_tree : plan.local_tree, item.path));
          if (!r) {
            // A source that cannot be opened here is no connection problem.
            const bool gone =
                up && r.error().kind == FileClientError::Kind::Connection && r.error().io.kind == IoKind::NotFound;
            error = gone ? std::string(kSourceGone) : r.error().message();
          } else {
            TransferJob final_job = *r;
            final_job.local = display;
            // Any record the job returns adds the item's planned size, whatever its status; a job
            // that returned an error adds nothing.
            s.bytes_done += item.bytes;
            s.current_job = final_job;
            if (final_job.status == JobStatus::Done || final_job.status == JobStatus::Skipped) {
              ok = true;
              // The pair's baseline records the file as it now is here; a
              // file that cannot be looked at is left out of it.
              if (auto st = stat_at(parent->get(), name); st && S_ISREG(st->st_mode))
                outcome.local_after = SyncEntry{static_cast<std::uint64_t>(st->st_size), mtime_ms_of(*st), false};
              else
                settled = false;
            } else {
              // A cancelled or paused transfer may carry no error text, so the status name stands
              // in for it.
              error = final_job.error ? *final_job.error : status_title(final_job.status);
            }
          }
        }
      }
    }
    if (ok) {
      ++s.files_done;
      // The item counts as done either way, but an unsettled one is reported to the baseline as
      // not succeeded.
      outcome.succeeded = settled;
    } else {
      ++s.failed;
      fail(item, error);
      if (item.action == SyncAction::Upload) unfinished_uploads.insert(item.path);
    }
    // The token is read only after the item has been counted, so a transfer broken by the cancel
    // shows up as failed and the items behind it stay unattempted.
    if (env.token && env.token->cancelled()) break;
  }

  // A cancel that arrives during the last item also leaves this false, even though no item is
  // left.
  s.finished = !(env.token && env.token->cancelled());
  if (env.baselines && !plan.pair_key.empty()) {
    SyncBaseline old;
    // A baseline that is absent or cannot be loaded is treated as an empty one, and the new one is
    // still saved.
    if (auto b = env.baselines->load(plan.pair_key); b && b->has_value()) old = std::move(**b);
    SyncBaseline next =
        next_baseline(old, plan.local_tree, plan.remote_tree, plan.partial, plan.options.tolerance_ms, outcomes);
    // This happens after a cancel as well, since the outcomes say what was done. A failed save
    // only adds an error and does not undo the transfers.
    if (auto w = env.baselines->save(plan.pair_key, next); !w)
      s.errors.push_back(plan.local.string() + ": " + w.error().text);
  }
  {
    TransferJob overall = sync_overall_job(s);
    emit(&overall, nullptr);
  }
  // Comes before the final message, so whoever receives the summary can count on the run being
  // unregistered by then.
  if (env.unregister) env.unregister();
  emit(nullptr, &s);
  return s;
}

// Success means only that the thread was started; the run's result arrives through `env.emit`. The
// thread is detached, so it must own the id, the plan and the environment, hence the moves.
tr::base::Result<void, std::string> start_sync_run(std::string plan_id, StoredSyncPlan plan, SyncRunEnv env) {
  auto t = tr::base::spawn_named("tr-files-sync", [id = std::move(plan_id), p = std::move(plan),
                                                   e = std::move(env)]() mutable { run_sync_plan(id, p, e); });
  if (!t) return Err{t.error()};
  t->detach();
  return tr::base::ok_result;
}

std::string sync_pair_key_for(const FileClient& client, const std::string& root, const std::string& remote_path,
                              const std::filesystem::path& local) {
  // Only a TCP peer has a name that outlives one connection: its address.
  const auto* tcp = dynamic_cast<const TcpConnector*>(client.connector().get());
  // An empty key keeps run_sync_plan from loading or saving a baseline for this pair.
  if (!tcp) return {};
  return sync_pair_key(tcp->address().to_string(), root, remote_path, local);
}

}  // namespace tr::files
