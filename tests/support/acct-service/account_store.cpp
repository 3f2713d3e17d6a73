/*
 * Keeps accounts, sessions and their data in memory and answers account requests with a status and
 * a JSON body. handle() parses the body, takes the lock, serves the calls that need no token, then
 * looks up the bearer token and passes signed-in calls to account_call(). The sign-in routes end
 * in signed_in(), which issues a token; if TOTP is on and not yet passed, that token is pending
 * until check_code() accepts a code through second-factor. signed_in(), check_code() and
 * account_call() take no lock themselves and count on the caller holding mutex_.
 */
#include "tr/test/account_store.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <set>

#include "tr/base/clock.hpp"
#include "tr/base/hash.hpp"
#include "tr/base/hex.hpp"
#include "tr/base/random.hpp"

namespace tr::test {
namespace {

using base::Json;

constexpr std::int64_t kTotpStepS = 30;
constexpr int kRecoveryCodes = 8;
constexpr int kFailuresBeforeLimit = 5;
constexpr std::int64_t kQrLifetimeMs = 120'000;

DeskReply ok(Json body = Json::object()) { return {200, std::move(body)}; }

// The zero byte keeps salt and password apart: without it, salt "ab" with "c" and salt "a" with
// "bc" would hash the same text.
std::string hash_password(const std::string& salt, const std::string& password) {
  return base::to_hex(base::sha256(base::as_bytes(salt + '\0' + password)));
}

std::string random_token(const char* prefix) { return prefix + base::to_hex(base::random_array<16>()); }

// Digits and capitals without the look-alikes, so a code reads aloud.
std::string random_code(std::size_t n) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string out;
  // The alphabet has 32 characters, which divides 2^64 evenly, so the remainder favours none of
  // them. A length that is not a power of two would bring in a bias.
  for (std::size_t i = 0; i < n; ++i) out += kAlphabet[base::random_u64() % kAlphabet.size()];
  return out;
}

// Drops just spaces and hyphens, so "123 456" becomes "123456" and a recovery code keeps its
// letters. Case is left alone, so a recovery code must be typed in capitals.
std::string digits(std::string code) {
  std::erase_if(code, [](char c) { return c == ' ' || c == '-'; });
  return code;
}

// serves() answers from this set alone, and handle() does not consult it, so a new path has to be
// added both here and in the code that answers it.
const std::set<std::string> kPaths = {"capabilities",
                                      "signup",
                                      "login",
                                      "logout",
                                      "me",
                                      "otp/start",
                                      "otp/verify",
                                      "totp/begin",
                                      "totp/confirm",
                                      "totp/disable",
                                      "second-factor",
                                      "recovery/regenerate",
                                      "qr/start",
                                      "qr/poll",
                                      "qr/approve",
                                      "devices",
                                      "groups",
                                      "book",
                                      "book/delete",
                                      "shares",
                                      "shares/delete",
                                      "sessions",
                                      "sessions/revoke",
                                      "history",
                                      "audit"};

}  // namespace

bool AccountStore::serves(const std::string& path) { return kPaths.count(path) != 0; }

// Collects bits in acc and emits a character for each five, highest first. Bits already written
// stay in acc, but the mask with 31 hides them and later shifts push them out. Left-over bits are
// filled with zeros on the right and no '=' padding is added: the byte 0x66 gives 01100 and 11000,
// which is "MY".
std::string base32_encode(const std::string& bytes) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(acc >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (5 - bits)) & 31];
  return out;
}

std::string totp_code(const std::string& secret, std::int64_t unix_s) {
  const auto step = static_cast<std::uint64_t>(unix_s / kTotpStepS);
  unsigned char counter[8];
  // The step counter goes into the MAC as eight bytes, most significant first; at 59 seconds the
  // step is 1, so just the last byte is set.
  for (int i = 0; i < 8; ++i) counter[i] = static_cast<unsigned char>(step >> (56 - 8 * i));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), counter, sizeof counter, mac, &len);
  // The low four bits of the last MAC byte choose where to read four bytes. The offset is at most
  // 15, so the read ends at index 18 or before, inside SHA-1's 20 bytes. Clearing the top bit
  // keeps the value within 31 bits.
  const int at = mac[len - 1] & 0x0f;
  const std::uint32_t value = ((mac[at] & 0x7fu) << 24) | (mac[at + 1] << 16) | (mac[at + 2] << 8) | mac[at + 3];
  std::string code = std::to_string(value % 1'000'000);
  // Pads to six digits, so 42 becomes "000042"; callers compare codes as text.
  return std::string(6 - code.size(), '0') + code;
}

void AccountStore::note(Account& a, const char* log, const std::string& text) {
  Json e = Json::object();
  e["at"] = base::unix_ms();
  e["event"] = text;
  (std::string_view(log) == "history" ? a.history : a.audit).push_back(std::move(e));
}

// A TOTP code within one step of now, or (sign-in and turning off only) an
// unused recovery code, which is then used up. A sign-in code is good once:
// the same code again is "used", not "wrong".
AccountStore::CodeCheck AccountStore::check_code(Account& a, const std::string& code, bool sign_in) {
  const std::string c = digits(code);
  if (!a.totp_secret.empty()) {
    const std::int64_t now = base::unix_ms() / 1000;
    // At 3000 seconds this tries steps 99, 100 and 101. After a sign-in with step 100, last_step
    // is 100, so the codes of 99 and 100 are Used while 101 is still Good. Without sign_in,
    // last_step is neither checked nor changed.
    for (std::int64_t drift : {-1, 0, 1}) {
      const std::int64_t t = now + drift * kTotpStepS;
      if (totp_code(a.totp_secret, t) != c) continue;
      const std::int64_t step = t / kTotpStepS;
      if (sign_in && step <= a.last_step) return CodeCheck::Used;
      if (sign_in) a.last_step = step;
      return CodeCheck::Good;
    }
  }
  // Reached when no TOTP code matched. The list holds codes without separators, which is why the
  // cleaned text is compared.
  auto it = std::find(a.recovery.begin(), a.recovery.end(), c);
  if (it == a.recovery.end()) return CodeCheck::Wrong;
  a.recovery.erase(it);
  note(a, "audit", "used a recovery code");
  return CodeCheck::Good;
}

std::vector<std::string> AccountStore::new_recovery_codes(Account& a) {
  a.recovery.clear();
  for (int i = 0; i < kRecoveryCodes; ++i) a.recovery.push_back(random_code(10));
  return a.recovery;
}

DeskReply AccountStore::signed_in(Account& a, const std::string& how, bool second_factor_passed) {
  a.failures = 0;
  // The session is pending if the account has TOTP on and the caller has not vouched for the
  // second factor. next_ also numbers QR sign-ins, groups and shares, so the numbers in their ids
  // do not repeat across kinds.
  Session s{"s" + std::to_string(next_++), a.email, !second_factor_passed && !a.totp_secret.empty(), how,
            base::unix_ms()};
  const std::string token = random_token(s.pending ? "act_pending_" : "act_");
  tokens_[token] = s;
  Json out = Json::object();
  out["token"] = token;
  if (s.pending) {
    out["secondFactor"] = "totp";
  } else {
    out["email"] = a.email;
    note(a, "history", "signed in (" + how + ")");
  }
  return ok(out);
}

std::string AccountStore::mailbox(const std::string& email) {
  std::lock_guard lock(mutex_);
  auto it = mail_.find(email);
  return it == mail_.end() ? std::string() : it->second;
}

std::optional<DeskReply> AccountStore::bind(const std::string& bearer, std::uint64_t device, const std::string& body) {
  std::lock_guard lock(mutex_);
  auto t = tokens_.find(bearer);
  // nullopt stands for a bearer that has no complete sign-in; a pending token counts as none.
  if (t == tokens_.end() || t->second.pending) return std::nullopt;
  Account& a = accounts_[t->second.email];
  if (auto owner = device_owner_.find(device); owner != device_owner_.end() && owner->second != a.email)
    return fail(409, "this device belongs to another account");
  device_owner_[device] = a.email;
  const Json b = base::parse_json(body).value_or(Json::object());
  // Must be worked out before the next line removes the old record. Binding again replaces the
  // name, version and time, and moves the device to the end of the list, but just the first
  // binding is audited.
  const bool known = std::any_of(a.devices.begin(), a.devices.end(), [&](const Json& d) { return d["id"] == device; });
  for (auto it = a.devices.begin(); it != a.devices.end();) it = (*it)["id"] == device ? a.devices.erase(it) : it + 1;
  Json d = Json::object();
  d["id"] = device;
  d["name"] = text_field(b, "name");
  d["version"] = text_field(b, "version");
  d["boundAt"] = base::unix_ms();
  a.devices.push_back(d);
  if (!known) note(a, "audit", "bound the device " + d["name"].get<std::string>());
  Json out = Json::object();
  out["ok"] = true;
  out["device_id"] = device;
  return ok(out);
}

DeskReply AccountStore::handle(const std::string& method, const std::string& path, const std::string& bearer,
                               const std::string& body_text) {
  // An empty or unparsable body becomes an empty object. Valid JSON of another kind, such as an
  // array, passes through, so code that indexes body directly tests is_object() first.
  const Json body = base::parse_json(body_text.empty() ? "{}" : body_text).value_or(Json::object());
  std::lock_guard lock(mutex_);
  const bool post = method == "POST";

  if (path == "capabilities") {
    Json out = Json::object();
    for (const char* k : {"signup", "otp", "totp", "qr", "shares"}) out[k] = true;
    return ok(out);
  }
  if (post && path == "signup") {
    const std::string email = text_field(body, "email");
    const std::string password = text_field(body, "password");
    if (email.find('@') == std::string::npos || password.size() < 8)
      return fail(400, "an email address and a password of at least 8 characters");
    if (accounts_.count(email) != 0) return fail(409, "account exists");
    Account& a = accounts_[email];
    a.email = email;
    a.salt = base::to_hex(base::random_array<16>());
    a.password_hash = hash_password(a.salt, password);
    note(a, "audit", "created the account");
    return signed_in(a, "sign-up");
  }
  if (post && path == "login") {
    auto it = accounts_.find(text_field(body, "email"));
    if (it == accounts_.end()) return fail(401, "wrong email or password");
    Account& a = it->second;
    // Comes before the password check, so after five wrong passwords even the right one is
    // refused, until a sign-in by another route resets the count.
    if (a.failures >= kFailuresBeforeLimit) return fail(429, "too many attempts");
    if (hash_password(a.salt, text_field(body, "password")) != a.password_hash) {
      ++a.failures;
      return fail(401, "wrong email or password");
    }
    return signed_in(a, "password");
  }
  if (post && path == "otp/start") {
    auto it = accounts_.find(text_field(body, "email"));
    if (it == accounts_.end()) return fail(404, "no such account");
    // Gives 100000 to 999999, so the code has six digits. A new request overwrites the earlier
    // code, and just the latest one works.
    mail_[it->first] = std::to_string(100000 + base::random_u64() % 900000);
    Json out = Json::object();
    out["sent"] = true;
    return ok(out);
  }
  if (post && path == "otp/verify") {
    const std::string email = text_field(body, "email");
    auto mail = mail_.find(email);
    if (mail == mail_.end() || mail->second != digits(text_field(body, "code"))) return fail(401, "wrong code");
    mail_.erase(mail);
    // otp/start stores codes for existing accounts alone, so this lookup finds one and does not
    // create it.
    return signed_in(accounts_[email], "emailed code");
  }
  if (post && path == "qr/start") {
    QrLogin q{
        "q" + std::to_string(next_++), random_code(4) + "-" + random_code(4), {}, base::unix_ms() + kQrLifetimeMs};
    qr_[q.id] = q;
    Json out = Json::object();
    out["id"] = q.id;
    out["code"] = q.code;
    out["expiresIn"] = kQrLifetimeMs / 1000;
    return ok(out);
  }
  if (post && path == "qr/poll") {
    auto it = qr_.find(text_field(body, "id"));
    if (it == qr_.end()) return fail(404, "no such sign-in");
    Json out = Json::object();
    // Expiry is tested before approval: a sign-in approved in time but polled too late is still
    // lost.
    if (base::unix_ms() > it->second.expires_ms) {
      qr_.erase(it);
      out["status"] = "expired";
      return ok(out);
    }
    if (it->second.approved_by.empty()) {
      out["status"] = "pending";
      return ok(out);
    }
    // The approval signs in once; the code is then spent.
    Account& a = accounts_[it->second.approved_by];
    qr_.erase(it);
    // The approving session passed the second factor already.
    DeskReply r = signed_in(a, "QR code", true);
    r.body["status"] = "approved";
    return r;
  }

  // The calls above work without a token, so a new call for signed-out clients belongs before this
  // point; whatever is below needs a known bearer.
  auto t = tokens_.find(bearer);
  if (bearer.empty() || t == tokens_.end()) return fail(401, "not signed in");
  // A copy, because the token's entry may be erased below while session.how is still needed.
  const Session session = t->second;
  Account& a = accounts_[session.email];
  if (session.pending) {
    if (!(post && path == "second-factor")) return fail(401, "second factor needed");
    switch (check_code(a, text_field(body, "code"), true)) {
      case CodeCheck::Good: break;
      case CodeCheck::Used: return fail(401, "code already used");
      case CodeCheck::Wrong: return fail(401, "wrong code");
    }
    // The pending token is replaced by a full one. After a wrong or used code it stays, and the
    // client can try again.
    tokens_.erase(t);
    return signed_in(a, session.how + " and TOTP", true);
  }
  return account_call(a, session, bearer, method, path, body);
}

DeskReply AccountStore::account_call(Account& a, const Session& session, const std::string& token,
                                     const std::string& method, const std::string& path, const Json& body) {
  const bool post = method == "POST";
  if (!post && path == "me") {
    Json out = Json::object();
    out["email"] = a.email;
    out["totp"] = !a.totp_secret.empty();
    out["recoveryLeft"] = a.recovery.size();
    return ok(out);
  }
  if (post && path == "logout") {
    tokens_.erase(token);
    note(a, "history", "signed out");
    return ok();
  }
  if (post && path == "totp/begin") {
    if (!a.totp_secret.empty()) return fail(409, "two-step sign-in is already on");
    // The new secret stays in pending_secret until totp/confirm proves the client can use it;
    // calling begin again replaces it. Its 20 bytes are 160 bits, exactly 32 base32 characters.
    a.pending_secret.resize(20);
    base::random_bytes(std::span(reinterpret_cast<std::uint8_t*>(a.pending_secret.data()), 20));
    Json out = Json::object();
    out["secret"] = base32_encode(a.pending_secret);
    out["uri"] = "otpauth://totp/Tovak%20Remote:" + a.email + "?secret=" + out["secret"].get<std::string>() +
                 "&issuer=Tovak%20Remote";
    return ok(out);
  }
  if (post && path == "totp/confirm") {
    if (a.pending_secret.empty()) return fail(400, "start setting up two-step sign-in first");
    const std::string c = digits(text_field(body, "code"));
    const std::int64_t now = base::unix_ms() / 1000;
    bool good = false;
    for (std::int64_t drift : {-1, 0, 1}) good = good || totp_code(a.pending_secret, now + drift * kTotpStepS) == c;
    if (!good) return fail(400, "wrong code");
    // Moves the secret over and empties pending_secret, so a second confirm without a new begin
    // gets 400.
    a.totp_secret = std::exchange(a.pending_secret, {});
    note(a, "audit", "turned on two-step sign-in");
    Json out = Json::object();
    out["recoveryCodes"] = new_recovery_codes(a);
    return ok(out);
  }
  if (post && (path == "totp/disable" || path == "recovery/regenerate")) {
    if (a.totp_secret.empty()) return fail(400, "two-step sign-in is off");
    // sign_in is false here, so the TOTP code that just signed the user in is accepted too. A
    // recovery code also passes and is used up.
    if (check_code(a, text_field(body, "code"), false) != CodeCheck::Good) return fail(400, "wrong code");
    Json out = Json::object();
    if (path == "totp/disable") {
      a.totp_secret.clear();
      a.recovery.clear();
      note(a, "audit", "turned off two-step sign-in");
    } else {
      out["recoveryCodes"] = new_recovery_codes(a);
      note(a, "audit", "made new recovery codes");
    }
    return ok(out);
  }
  if (post && path == "qr/approve") {
    const std::string code = text_field(body, "code");
    for (auto& [id, q] : qr_) {
      // The code is compared as given, hyphen included. An expired entry is passed over, so its
      // code answers 404 like an unknown one.
      if (q.code != code || base::unix_ms() > q.expires_ms) continue;
      q.approved_by = a.email;
      note(a, "audit", "approved a sign-in by QR code");
      return ok();
    }
    return fail(404, "no such sign-in code");
  }
  if (!post && path == "devices") {
    Json out = Json::object();
    out["devices"] = a.devices;
    return ok(out);
  }
  if (path == "groups") {
    if (post) {
      const std::string name = text_field(body, "name");
      if (name.empty()) return fail(400, "a group needs a name");
      Json g = Json::object();
      g["id"] = "g" + std::to_string(next_++);
      g["name"] = name;
      g["devices"] =
          body.is_object() && body.contains("devices") && body["devices"].is_array() ? body["devices"] : Json::array();
      a.groups.push_back(g);
      note(a, "audit", "made the group " + name);
      return ok(g);
    }
    Json out = Json::object();
    out["groups"] = a.groups;
    return ok(out);
  }
  if (path == "book" || path == "book/delete") {
    if (!post) {
      Json out = Json::object();
      out["kdfSalt"] = a.book_salt;
      Json list = Json::array();
      for (const auto& [id, sealed] : a.book) {
        Json e = Json::object();
        e["id"] = id;
        e["sealed"] = sealed;
        list.push_back(std::move(e));
      }
      out["entries"] = std::move(list);
      return ok(out);
    }
    const std::string id = text_field(body, "id");
    if (id.empty()) return fail(400, "an entry needs an id");
    std::erase_if(a.book, [&](const auto& e) { return e.first == id; });
    if (path == "book") {
      const std::string sealed = text_field(body, "sealed");
      if (sealed.empty()) return fail(400, "an entry needs its sealed text");
      // The first non-empty salt is kept for the whole book; a different one sent with a later
      // entry is ignored.
      if (const std::string salt = text_field(body, "kdfSalt"); !salt.empty() && a.book_salt.empty())
        a.book_salt = salt;
      a.book.emplace_back(id, sealed);
    }
    return ok();
  }
  if (path == "shares") {
    if (post) {
      const std::string to = text_field(body, "to");
      if (to == a.email) return fail(400, "share with another account");
      if (accounts_.count(to) == 0) return fail(404, "no such account");
      // A missing entry becomes JSON null, which fails the is_object() test below with the same
      // message as an entry without a name.
      const Json entry = body.is_object() && body.contains("entry") ? body["entry"] : Json();
      if (!entry.is_object() || text_field(entry, "name").empty())
        return fail(400, "a share needs an entry with a name");
      shares_.push_back({"sh" + std::to_string(next_++), a.email, to, entry});
      note(a, "audit", "shared " + text_field(entry, "name") + " with " + to);
      Json out = Json::object();
      out["id"] = shares_.back().id;
      return ok(out);
    }
    Json out = Json::object();
    out["outgoing"] = Json::array();
    out["incoming"] = Json::array();
    for (const Share& s : shares_) {
      Json j = Json::object();
      j["id"] = s.id;
      j["entry"] = s.entry;
      // One share cannot be in both lists, because sharing with one's own account is refused
      // above. Shares between other accounts match neither branch and stay hidden.
      if (s.from == a.email) {
        j["to"] = s.to;
        out["outgoing"].push_back(j);
      } else if (s.to == a.email) {
        j["from"] = s.from;
        out["incoming"].push_back(j);
      }
    }
    return ok(out);
  }
  if (post && path == "shares/delete") {
    const std::string id = text_field(body, "id");
    // Either side may remove a share, and it is then gone for both. Someone else's share id gets
    // the same 404 as an unknown one.
    const auto n =
        std::erase_if(shares_, [&](const Share& s) { return s.id == id && (s.from == a.email || s.to == a.email); });
    if (n == 0) return fail(404, "no such share");
    note(a, "audit", "removed a share");
    return ok();
  }
  if (!post && path == "sessions") {
    Json list = Json::array();
    for (const auto& [tok, s] : tokens_) {
      if (s.email != a.email || s.pending) continue;
      Json j = Json::object();
      j["id"] = s.id;
      j["how"] = s.how;
      j["createdAt"] = s.created_ms;
      j["current"] = s.id == session.id;
      list.push_back(j);
    }
    Json out = Json::object();
    out["sessions"] = list;
    return ok(out);
  }
  if (post && path == "sessions/revoke") {
    const std::string id = text_field(body, "id");
    // The email test keeps one account from ending another's session. The caller's own session can
    // be named too, and its token then stops working.
    const auto n =
        std::erase_if(tokens_, [&](const auto& e) { return e.second.email == a.email && e.second.id == id; });
    if (n == 0) return fail(404, "no such session");
    note(a, "audit", "signed out a session");
    return ok();
  }
  if (!post && (path == "history" || path == "audit")) {
    Json out = Json::object();
    out["events"] = path == "history" ? a.history : a.audit;
    return ok(out);
  }
  return fail(404, "no such account path");
}

}  // namespace tr::test
