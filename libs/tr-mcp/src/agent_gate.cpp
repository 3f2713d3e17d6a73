/*
 * Decides connection requests from agents and carries the resulting scope to the session's input.
 * AgentGate asks the inner gate, loads the rules and, if a person must decide, blocks in the
 * prompter until PendingAgentPrompts delivers an answer from another thread or the wait ends. A
 * grant is stored under the calling thread's id, and AgentInputHook later takes it on that same
 * thread to choose the input sink.
 */
#include "tr/mcp/agent_gate.hpp"

#include <cstdio>

#include "tr/base/hex_id.hpp"
#include "tr/base/json.hpp"
#include "tr/base/random.hpp"

namespace tr::mcp {
namespace {

bool is_agent_name(std::string_view name) { return name.substr(0, kAgentNamePrefix.size()) == kAgentNamePrefix; }

}  // namespace

namespace {

// Ends a wait without a scope. The flag is set under the channel's lock, so the waiter cannot miss
// the wake-up between testing it and going to sleep.
void close_unanswered(PendingAgentPrompts::Channel& channel) {
  {
    std::lock_guard lock(channel.mutex);
    channel.answered = true;
    channel.answer.reset();
  }
  channel.cv.notify_all();
}

}  // namespace

void PendingAgentPrompts::insert(const std::string& id, std::shared_ptr<Channel> channel) {
  std::lock_guard lock(mutex_);
  // The channel is closed before its owner starts to wait, so that wait returns at once.
  if (refusing_) return close_unanswered(*channel);
  pending_[id] = std::move(channel);
}

void PendingAgentPrompts::set_refusing(bool refusing) {
  std::lock_guard lock(mutex_);
  refusing_ = refusing;
  if (!refusing) return;
  // Locks are taken map first, then channel. The waiter lets go of its channel before calling
  // take(), so the two orders cannot deadlock.
  for (auto& [id, channel] : pending_) close_unanswered(*channel);
  pending_.clear();
}

std::shared_ptr<PendingAgentPrompts::Channel> PendingAgentPrompts::take(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return nullptr;
  auto channel = std::move(it->second);
  pending_.erase(it);
  return channel;
}

bool PendingAgentPrompts::answer(const std::string& id, std::optional<Scope> scope) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return false;
  auto channel = std::move(it->second);
  // Erasing under the map lock lets just one caller answer an id; later ones get false.
  pending_.erase(it);
  {
    std::lock_guard c(channel->mutex);
    channel->answered = true;
    channel->answer = scope;
  }
  channel->cv.notify_all();
  return true;
}

std::string new_prompt_id() { return "prm_" + base::random_hex(8); }

std::optional<Scope> EventAgentPrompter::ask_agent_access(const AgentRequest& request, const Scope& wanted,
                                                          std::uint32_t timeout_s) {
  const std::string id = new_prompt_id();
  auto channel = std::make_shared<PendingAgentPrompts::Channel>();
  // Registered before the event goes out, so even an immediate answer finds its channel.
  pending_->insert(id, channel);

  base::Json prompt = base::Json::object();
  prompt["id"] = id;
  prompt["agentName"] = request.agent_name;
  prompt["deviceId"] = request.device_id;
  prompt["wanted"] = scope_to_json(wanted);
  prompt["timeoutS"] = timeout_s;
  std::optional<Scope> answer;
  if (shell_.emit && shell_.emit("agents://prompt", base::dump_json(prompt))) {
    if (shell_.show_main) shell_.show_main();
    // Two seconds beyond what the page shows, so an answer given at the last
    // moment still counts.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::uint64_t{timeout_s} + 2);
    std::unique_lock lock(channel->mutex);
    // The predicate is tested before sleeping and after each wake-up, so an early answer is not
    // lost and a spurious wake-up does not end the wait. On time-out the answer stays empty.
    if (channel->cv.wait_until(lock, deadline, [&] { return channel->answered; })) answer = channel->answer;
  }
  // Needed after a time-out or a failed emit, when the entry is still in the map; after an answer
  // it finds nothing.
  pending_->take(id);
  if (shell_.emit) shell_.emit("agents://prompt-done", base::dump_json(base::Json(id)));
  if (!answer) return std::nullopt;
  // The answer can narrow the request but not widen it: control granted when only view was wanted
  // comes out as view alone.
  return scope_and(*answer, wanted);
}

void AgentGrantSlot::clear() {
  std::lock_guard lock(mutex_);
  scopes_.erase(std::this_thread::get_id());
}

void AgentGrantSlot::put(const Scope& scope) {
  std::lock_guard lock(mutex_);
  scopes_[std::this_thread::get_id()] = scope;
}

std::optional<Scope> AgentGrantSlot::get() const {
  std::lock_guard lock(mutex_);
  const auto it = scopes_.find(std::this_thread::get_id());
  if (it == scopes_.end()) return std::nullopt;
  return it->second;
}

std::optional<Scope> AgentGrantSlot::take() {
  std::lock_guard lock(mutex_);
  const auto it = scopes_.find(std::this_thread::get_id());
  if (it == scopes_.end()) return std::nullopt;
  Scope scope = it->second;
  scopes_.erase(it);
  return scope;
}

std::shared_ptr<session::InputSink> AgentInputHook::agent_hook_call() const {
  // Must run on the thread that put the grant. An empty slot means a non-agent session, which gets
  // the ordinary sink. Taking the grant also keeps it from reaching a later session on this
  // thread.
  const auto granted = slot_->take();
  if (!granted || granted->control) return factory_ ? factory_() : nullptr;
  return std::make_shared<NoInputSink>();
}

std::uint32_t clamp_prompt_timeout(std::uint64_t timeout_s) {
  if (timeout_s == 0) return 1;
  // Compared in 64 bits before narrowing, so 4294967296 gives 600 instead of wrapping to 0.
  return timeout_s > kMaxPromptTimeoutS ? kMaxPromptTimeoutS : static_cast<std::uint32_t>(timeout_s);
}

engine::GateAnswer AgentGate::gate_agent_request(const engine::IncomingRequest& request) {
  // Drops a grant left on this thread by an earlier request whose session never took it, so that a
  // refusal or a non-agent request leaves the slot empty.
  grant_->clear();
  // The host's chain is asked first in every case, so its own effects (the
  // access log) happen for agents too.
  engine::GateAnswer inner;
  try {
    // A missing inner gate, or one that throws, counts as a refusal.
    inner = inner_ ? inner_->check(request) : engine::GateAnswer{engine::Refuse{std::string(kPolicyError)}};
  } catch (...) {
    inner = engine::Refuse{std::string(kPolicyError)};
  }

  const bool by_name = is_agent_name(request.peer_device_name);
  const bool by_key = is_agent_key_ && !request.peer_device_key.empty() && is_agent_key_(request.peer_device_key);
  if (!by_name && !by_key) return inner;

  // The prefix is cut for display and reports: "AI agent: Bob" becomes "Bob". An agent known just
  // by its key keeps its name whole.
  AgentRequest agent{request.peer_device_id,
                     by_name ? request.peer_device_name.substr(kAgentNamePrefix.size()) : request.peer_device_name};
  // Starts as a refusal, so unreadable rules refuse the agent whatever the inner gate said.
  AgentVerdict verdict = Refused{std::string(kPolicyError)};
  auto rules = rules_ ? rules_->load_agent_rules() : base::Result<AgentRules, std::string>(AgentRules{});
  if (!rules) {
    const std::string line = "tovak-remote: agent rules unreadable (" + rules.error() + "); refusing the agent\n";
    std::fputs(line.c_str(), stderr);
  } else if (!rules->allow_agents || !rules->scope.view) {
    verdict = Refused{std::string(kAgentsOff)};
  } else {
    // Files and run stay off even if the rules allow them; control is the one part the rules
    // decide here.
    const Scope wanted{.view = true, .control = rules->scope.control, .files = false, .run = false};
    std::optional<std::uint32_t> prompt_timeout;
    // The inner answer picks the path: Pass is granted directly or prompts for 30 seconds under
    // always_prompt, Ask prompts with its own clamped time-out, and Refuse keeps its reason.
    if (std::holds_alternative<engine::Pass>(inner)) {
      if (rules->always_prompt) {
        prompt_timeout = kAlwaysPromptTimeoutS;
      } else {
        verdict = Granted{wanted, "policy"};
      }
    } else if (const auto* ask = std::get_if<engine::Ask>(&inner)) {
      prompt_timeout = clamp_prompt_timeout(ask->timeout_s);
    } else {
      verdict = Refused{std::get<engine::Refuse>(inner).reason};
    }
    if (prompt_timeout) {
      std::optional<Scope> given;
      if (prompter_) given = prompter_->ask_agent_access(agent, wanted, *prompt_timeout);
      // A time-out, a missing prompter and an answer without view all end as declined.
      if (!given || !given->view) {
        verdict = Refused{std::string(kPromptDeclined)};
      } else {
        verdict = Granted{scope_and(*given, wanted), "prompt"};
      }
    }
  }

  // Reported before returning, for grants and refusals alike.
  if (report_) report_(AgentReport{agent.device_id, agent.agent_name, verdict, request.peer_address});
  if (const auto* refused = std::get_if<Refused>(&verdict)) return engine::Refuse{refused->code};
  grant_->put(std::get<Granted>(verdict).scope);
  return engine::Pass{};
}

}  // namespace tr::mcp
