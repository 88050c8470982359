/*
 * Obtains and renews tokens at the provider's token endpoint, and supplies the client settings and
 * scopes that both halves of the sign-in use. Exchange and refresh follow the same path: build a
 * form body, post it, decode the JSON strictly, then turn the answer into the credential types.
 * Relative lifetimes become absolute Unix times on the way, and a refresh that brings no new
 * refresh token keeps the old one. Request and answer buffers are wiped after use. The address of
 * the account is read separately, from the payload of the ID token.
 */
#include "mail_v2/oauth/oauth_tokens.hpp"

#include <cstdlib>
#include <limits>

#include "core_v2/http_cloud.hpp"
#include "core_v2/secret_json.hpp"
#include "core_v2/tls_provider.hpp"
#include "pellmora_oauth_defaults.h"
#include "util/app_identity.hpp"
#include "util/base64.hpp"
#include "util/clock.hpp"
#include "util/json_record.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"

namespace mail_v2::oauth_loopback {

namespace {

using Kind = OAuthError::Kind;
namespace http = core_v2::http_cloud;
namespace sj = core_v2::secret_json;

// Used when the answer gives no expires_in, so a token still gets an expiry.
constexpr std::uint64_t kDefaultLifetimeSeconds = 3600;

constexpr std::string_view kGoogleScopes[] = {"https://mail.google.com/", "openid", "email", "profile"};
// offline_access is how Microsoft is asked for a refresh token; Google is asked through parameters
// of the authorisation URL instead.
constexpr std::string_view kMicrosoftScopes[] = {
    "offline_access", "openid", "email", "profile", "https://outlook.office.com/IMAP.AccessAsUser.All",
    "https://outlook.office.com/SMTP.Send"};

// The environment value (trimmed, when set, valid UTF-8 and not blank), else the
// build's default (trimmed, when not blank).
std::optional<std::string> setting(const char* var, std::string_view build_default) {
  // A variable that is blank or not valid UTF-8 falls through to the build's default, so setting
  // it to an empty value does not switch the default off.
  if (const char* v = std::getenv(var)) {
    std::string_view text(v);
    if (util::is_valid_utf8(text)) {
      std::string_view t = util::trim(text);
      if (!t.empty()) return std::string(t);
    }
  }
  std::string_view d = util::trim(build_default);
  if (!d.empty()) return std::string(d);
  return std::nullopt;
}

// Leaves the spaces raw, because append_pair encodes the whole value afterwards.
std::string joined_scopes(OAuthProvider p) {
  std::string out;
  for (std::string_view s : scopes_for(p)) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

// Name and value are encoded separately, so an "&" or "=" inside a code or secret cannot start a
// new pair. The separator depends on the body being empty, so the first pair gets none.
void append_pair(std::string& body, std::string_view name, std::string_view value) {
  if (!body.empty()) body += '&';
  body += util::form_urlencode(name);
  body += '=';
  body += util::form_urlencode(value);
}

// The provider-specific last pair of both bodies.
void append_client_tail(std::string& body, OAuthProvider provider, std::optional<std::string_view> client_secret) {
  // Google receives the client secret, and no pair at all when it is missing or blank. Microsoft
  // receives the scopes, and a secret passed for it is ignored.
  if (provider == OAuthProvider::Google) {
    if (client_secret) {
      std::string_view s = util::trim(*client_secret);
      if (!s.empty()) append_pair(body, "client_secret", s);
    }
  } else {
    append_pair(body, "scope", joined_scopes(provider));
  }
}

// Invalid UTF-8 is sent as empty text.
std::string_view utf8_or_empty(std::string_view s) { return util::is_valid_utf8(s) ? s : std::string_view(); }

// The decoded answer before it is judged: an empty field means the key was absent or null. Whether
// an access token is required is decided in post_token_request.
struct TokenResponse {
  std::optional<util::SecretString> access_token;
  std::optional<util::SecretString> refresh_token;
  std::optional<std::string> id_token;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> error;
  std::optional<std::string> error_description;
};

// Accepts plain digits only, so a sign, a fraction or an exponent such as "3.6e3" is refused.
// Twenty digits are enough for the largest 64-bit value.
std::optional<std::uint64_t> parse_u64(std::string_view literal) {
  if (literal.empty() || literal.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : literal) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With v =
    // 1844674407370955161, a next digit of 5 gives exactly the maximum and passes, while 6 is
    // refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Decodes the token endpoint's JSON object. Every field is optional (absent or
// null); a repeated key, a value of the wrong type or a body that is not one
// JSON object is refused. The error text never quotes the body.
util::Result<TokenResponse, std::string> decode_token_response(std::string_view body) {
  auto members = sj::parse_object(body);
  if (!members) return util::err(std::move(members).error());
  TokenResponse r;
  static constexpr std::string_view kKnown[] = {"access_token", "refresh_token",     "id_token",
                                                "expires_in",   "error",             "error_description"};
  // Runs parallel to kKnown: seen[i] records that kKnown[i] has occurred.
  bool seen[std::size(kKnown)] = {};
  for (auto& m : *members) {
    std::size_t i = 0;
    while (i < std::size(kKnown) && kKnown[i] != m.key) ++i;
    if (i == std::size(kKnown)) continue;  // other keys are ignored
    // Checked before the null test, so a key given first as null and then with a value is still a
    // duplicate.
    if (seen[i]) return util::err("duplicate field `" + m.key + "`");
    seen[i] = true;
    if (m.kind == sj::ValueKind::Null) continue;
    const bool numeric = m.key == "expires_in";
    const auto expected = numeric ? sj::ValueKind::Number : sj::ValueKind::String;
    // Types are not converted: expires_in sent as the string "3600" is an error, not a number.
    if (m.kind != expected) {
      return util::err(std::string("invalid type: ") + sj::kind_name(m.kind) + ", expected " +
                       (numeric ? "u64" : "a string") + " for `" + m.key + "`");
    }
    if (numeric) {
      // The number arrives as its literal text, so it is parsed as an integer without passing
      // through floating point.
      r.expires_in = parse_u64(m.value.expose());
      if (!r.expires_in) return util::err("invalid value: expected u64 for `expires_in`");
    } else if (m.key == "access_token") {
      r.access_token = std::move(m.value);
    } else if (m.key == "refresh_token") {
      r.refresh_token = std::move(m.value);
    } else if (m.key == "id_token") {
      r.id_token = std::string(m.value.expose());
    } else if (m.key == "error") {
      r.error = std::string(m.value.expose());
    } else {
      // The remaining case can only be error_description, since keys outside kKnown were skipped
      // above.
      r.error_description = std::string(m.value.expose());
    }
  }
  return r;
}

// Turns a lifetime into an absolute Unix time: at time 1000 a missing lifetime gives 4600. The
// default for the current time is evaluated at each call.
std::uint64_t expiry_from(std::optional<std::uint64_t> expires_in, std::int64_t now_signed = util::now_unix()) {
  // A clock before 1970 counts as 0; converting a negative value directly would give a huge
  // unsigned time.
  const std::uint64_t now = now_signed < 0 ? 0 : static_cast<std::uint64_t>(now_signed);
  const std::uint64_t lifetime = expires_in.value_or(kDefaultLifetimeSeconds);
  // A sum that would overflow stops at the maximum. Wrapping round would make a very long lifetime
  // look long expired.
  if (lifetime > std::numeric_limits<std::uint64_t>::max() - now) return std::numeric_limits<std::uint64_t>::max();
  return now + lifetime;
}

// One POST of a form body to the provider's token endpoint, decoded whatever the
// HTTP status. `invalid_prefix` names the grant in decoding failures.
util::Result<TokenResponse, OAuthError> post_token_request(OAuthProvider provider, std::string body,
                                                           const OAuthEndpoints& endpoints,
                                                           std::string_view invalid_prefix) {
  (void)core_v2::install_tls_crypto_provider();
  http::ClientNetwork network;
  network.connect_timeout = endpoints.token_timeout;  // the whole-request limit bounds the connection too
  network.connect_to = endpoints.connect_to;
  auto client = http::build_cloud_client("PellmoraMail/" + std::string(util::identity::kVersion), endpoints.token_timeout, std::move(network));
  if (!client) {
    // The body holds the code or refresh token, and possibly the client secret, so it is wiped on
    // the early returns as well.
    util::secure_zero(body.data(), body.size());
    return util::err(OAuthError::io(client.error().display()));
  }
  auto url = util::parse_url(endpoints.token(provider));
  // Anything but https is refused before sending, and this applies equally to endpoints replaced
  // for tests.
  if (!url || url->scheme() != "https") {
    util::secure_zero(body.data(), body.size());
    return util::err(OAuthError::io("URL invalide : " + endpoints.token(provider)));
  }
  http::HttpRequest request;
  request.method = "POST";
  request.url = std::move(*url);
  request.headers.push_back({"content-type", "application/x-www-form-urlencoded"});
  request.body = std::move(body);
  auto answer = client->send(request);
  // The body now lives in the request. Wiping it before the answer is examined covers success and
  // failure alike.
  util::secure_zero(request.body.data(), request.body.size());
  if (!answer) {
    // An answer cut off at the client's size cap is an unreadable token answer.
    if (answer.error().kind == http::HttpCloudErrorKind::BodyTooLarge)
      return util::err(OAuthError::io(std::string(invalid_prefix) + answer.error().display()));
    return util::err(OAuthError::io(answer.error().display()));
  }
  // The status is not consulted because a refusal usually comes as a 4xx whose JSON names the
  // error, and that has to reach the caller as a ProviderError.
  auto decoded = decode_token_response(answer->body);
  // The decoded fields hold what is needed, so the raw answer is wiped before any of the returns
  // below.
  util::secure_zero(answer->body.data(), answer->body.size());
  if (!decoded) return util::err(OAuthError::io(std::string(invalid_prefix) + decoded.error()));
  if (decoded->error) return util::err(OAuthError::provider(std::move(*decoded->error), decoded->error_description));
  // An absent, null or empty access token is reported as MissingCode. Callers rely on this test:
  // they dereference access_token without checking it.
  if (!decoded->access_token || decoded->access_token->empty()) return util::err(OAuthError::of(Kind::MissingCode));
  return std::move(*decoded);
}

// A claim usable as the account's address: one "@" with text on both sides, no
// white space or control character.
std::optional<std::string> usable_address(const util::Json& claim) {
  if (!claim.is_string()) return std::nullopt;
  const std::string& raw = claim.get_ref<const std::string&>();
  std::string_view t = util::trim(raw);
  if (t.empty()) return std::nullopt;
  // Decoding to code points lets the loop below catch white space and control characters outside
  // ASCII too.
  auto chars = util::decode_utf8(t);
  if (!chars) return std::nullopt;
  for (char32_t c : *chars) {
    if (util::is_unicode_whitespace(c) || util::is_control(c)) return std::nullopt;
  }
  const std::size_t at = t.find('@');
  // Refuses a missing "@", one at either end, and a second one. For "a@b" the sign is at 1 and the
  // size is 3, so it passes; "a@" fails because 1 + 1 equals its size.
  if (at == std::string_view::npos || at == 0 || at + 1 == t.size() || t.find('@', at + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  // Only ASCII letters are lowered, so addresses that differ in ASCII case alone come out equal.
  return util::ascii_lower(t);
}

}  // namespace

// No value means that sign-in with this provider is not configured, which is what OAuthReadiness
// reports.
std::optional<std::string> oauth_client_id(OAuthProvider provider) {
  if (provider == OAuthProvider::Google) return setting(kGoogleClientIdVar, PM_DEFAULT_GOOGLE_CLIENT_ID);
  return setting(kMicrosoftClientIdVar, PM_DEFAULT_MICROSOFT_CLIENT_ID);
}

std::optional<std::string> oauth_google_client_secret() {
  return setting(kGoogleClientSecretVar, PM_DEFAULT_GOOGLE_CLIENT_SECRET);
}

// Readiness depends on the client ids alone; a missing Google secret does not change it.
OAuthReadiness OAuthReadiness::current() {
  return {oauth_client_id(OAuthProvider::Google).has_value(), oauth_client_id(OAuthProvider::Microsoft).has_value()};
}

// Written by hand because the values are only true or false and nothing needs escaping.
std::string OAuthReadiness::body() const {
  return std::string("{\"google_oauth_ready\":") + (google_oauth_ready ? "true" : "false") +
         ",\"microsoft_oauth_ready\":" + (microsoft_oauth_ready ? "true" : "false") + "}";
}

// The spans point at constant arrays that last as long as the program, so callers may keep them.
std::span<const std::string_view> scopes_for(OAuthProvider provider) {
  if (provider == OAuthProvider::Google) return kGoogleScopes;
  return kMicrosoftScopes;
}

// The redirect URI must be the very text used in the authorisation URL, and the verifier the one
// whose hash was sent there as the challenge; the provider checks both against the code.
std::string build_token_exchange_body(OAuthProvider provider, std::string_view client_id,
                                      std::optional<std::string_view> client_secret, std::string_view code,
                                      std::string_view redirect_uri, std::string_view code_verifier) {
  std::string body;
  append_pair(body, "grant_type", "authorization_code");
  append_pair(body, "client_id", client_id);
  append_pair(body, "code", code);
  append_pair(body, "redirect_uri", redirect_uri);
  append_pair(body, "code_verifier", code_verifier);
  append_client_tail(body, provider, client_secret);
  return body;
}

std::string build_refresh_token_body(OAuthProvider provider, std::string_view client_id,
                                     std::optional<std::string_view> client_secret, std::string_view refresh_token) {
  std::string body;
  append_pair(body, "grant_type", "refresh_token");
  append_pair(body, "client_id", client_id);
  append_pair(body, "refresh_token", refresh_token);
  append_client_tail(body, provider, client_secret);
  return body;
}

util::Result<TokenExchangeResult, OAuthError> exchange_authorization_code_with_oidc(
    OAuthProvider provider, std::string_view client_id, std::string_view code, std::string_view redirect_uri,
    std::string_view code_verifier, const OAuthEndpoints& endpoints) {
  std::optional<std::string> secret;
  // Only Google's body uses a secret, so for Microsoft the setting is not even read.
  if (provider == OAuthProvider::Google) secret = oauth_google_client_secret();
  std::string body = build_token_exchange_body(provider, client_id, secret, code, redirect_uri,
                                               utf8_or_empty(code_verifier));
  // The body has its own encoded copy by now, and that one is wiped by post_token_request.
  if (secret) util::secure_zero(secret->data(), secret->size());
  auto r = post_token_request(provider, std::move(body), endpoints, "reponse token invalide : ");
  if (!r) return util::err(std::move(r).error());
  TokenExchangeResult out;
  out.tokens.access_token = credentials::SecretString(r->access_token->expose());
  if (r->refresh_token) out.tokens.refresh_token = credentials::SecretString(r->refresh_token->expose());
  out.tokens.expires_at_unix = expiry_from(r->expires_in);
  if (r->id_token) {
    // A blank ID token is left unset, so callers need only test for presence. This does not fail
    // the exchange.
    std::string_view t = util::trim(*r->id_token);
    if (!t.empty()) out.id_token = std::string(t);
  }
  return out;
}

util::Result<TokenRefreshAnswer, OAuthError> request_token_refresh(OAuthProvider provider, std::string_view client_id,
                                                                   const credentials::SecretString& refresh_token,
                                                                   const OAuthEndpoints& endpoints) {
  // An empty refresh token could only be refused, so no request is made. It is reported with the
  // provider's own code, invalid_grant, so callers can treat it like a token the provider has
  // rejected.
  if (refresh_token.bytes().empty()) {
    return util::err(OAuthError::provider("invalid_grant", std::string("Jeton de rafraichissement absent.")));
  }
  std::optional<std::string> secret;
  if (provider == OAuthProvider::Google) secret = oauth_google_client_secret();
  std::string body = build_refresh_token_body(provider, client_id, secret, refresh_token.expose_secret());
  if (secret) util::secure_zero(secret->data(), secret->size());
  auto r = post_token_request(provider, std::move(body), endpoints, "reponse refresh invalide : ");
  if (!r) return util::err(std::move(r).error());
  TokenRefreshAnswer out;
  out.access_token = credentials::SecretString(r->access_token->expose());
  if (r->refresh_token) out.refresh_token = credentials::SecretString(r->refresh_token->expose());
  // Kept as a relative lifetime, possibly absent; tokens_after_refresh fixes the expiry with the
  // time its caller supplies.
  out.expires_in = r->expires_in;
  return out;
}

// Makes no request and reads no clock, so the result depends on the arguments alone: at time 1000
// a lifetime of 120 gives an expiry of 1120.
credentials::OAuth2Tokens tokens_after_refresh(TokenRefreshAnswer answer,
                                               const credentials::SecretString& previous_refresh,
                                               std::int64_t now_unix) {
  credentials::OAuth2Tokens out;
  out.access_token = std::move(answer.access_token);
  // Providers may leave the refresh token out when the old one stays valid. Keeping the previous
  // one prevents a renewal from erasing it, while a new non-empty one replaces it.
  if (answer.refresh_token && !answer.refresh_token->bytes().empty()) out.refresh_token = std::move(*answer.refresh_token);
  else out.refresh_token = previous_refresh;
  out.expires_at_unix = expiry_from(answer.expires_in, now_unix);
  return out;
}

// The clock is read after the answer has arrived, so the lifetime is counted from then and not
// from the start of the request.
util::Result<credentials::OAuth2Tokens, OAuthError> refresh_oauth2_token(
    OAuthProvider provider, std::string_view client_id, const credentials::SecretString& refresh_token,
    const OAuthEndpoints& endpoints) {
  auto answer = request_token_refresh(provider, client_id, refresh_token, endpoints);
  if (!answer) return util::err(std::move(answer).error());
  return tokens_after_refresh(std::move(*answer), refresh_token, util::now_unix());
}

// Expects exactly three parts separated by dots and decodes the middle one; any malformed step
// gives no value instead of an error.
std::optional<std::string> extract_email_from_id_token(std::string_view id_token) {
  std::string_view t = util::trim(id_token);
  const std::size_t first = t.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = t.find('.', first + 1);
  if (second == std::string_view::npos || t.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  // In "h.p.s" the dots are at 1 and 3, so one character is taken from position 2.
  std::string_view payload = t.substr(first + 1, second - first - 1);
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  if (payload.empty()) return std::nullopt;
  auto bytes = util::base64url_decode(payload);
  if (!bytes) return std::nullopt;
  auto json = util::parse_json_strict(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!json || !json->is_object()) return std::nullopt;
  // The order is the preference. A claim that is missing or not usable as an address does not end
  // the search: a preferred_username without "@" still lets upn be tried.
  for (const char* claim : {"email", "preferred_username", "upn"}) {
    auto it = json->find(claim);
    if (it == json->end()) continue;
    if (auto address = usable_address(*it)) return address;
  }
  return std::nullopt;
}

}  // namespace mail_v2::oauth_loopback
