// One message in the reader: its detail (with the remote images loaded at once
// when the settings trust known contacts and the sender is one) and the loading
// of remote images on request. Both wait for the image proxy, which can take
// minutes, so they run on the long pool.
#include "mail_v2/commands/args.hpp"
#include "mail_v2/engine/demo.hpp"
#include "mail_v2/commands/registry_parts.hpp"
#include "mail_v2/engine/state.hpp"
#include "mail_v2/safety/sanitize.hpp"

namespace mail_v2::commands {

namespace {

// A transparent 1x1 PNG, shown in demo mode in place of the demo tracking pixel.
constexpr std::string_view kTransparentPng =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNk+A8AAQUBAScY42YAAAAASUVORK5CYII=";

// In demo mode no network is used: the tracking pixel's marker becomes a local
// image, every other remote source is dropped by the final sanitiser pass.
std::string demo_loaded_html(std::string_view html) {
  const std::string marker = "data-pm-remote-src=\"" + std::string(demo::kDemoTrackerUrl) + "\"";
  const std::string replacement = "src=\"" + std::string(kTransparentPng) + "\"";
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = html.find(marker, pos)) != std::string_view::npos; pos = hit + marker.size()) {
    out.append(html.substr(pos, hit - pos));
    out += replacement;
  }
  out.append(html.substr(pos));
  return sanitize::sanitize_email_html_with_proxied_images(out);
}

bool should_load_automatically(const MailState& state, db::MailDb& store, const db::MessageDetailDto& m) {
  if (m.remote_images_allowed || m.remote_images_count <= 0) return false;
  if (state.is_demo_mode()) return false;
  auto settings = store.get_settings();
  const db::AppSettingsDto used = settings ? *settings : db::AppSettingsDto{};
  if (used.remote_images_policy != "trusted_contacts") return false;
  auto trusted = store.is_sender_trusted_for_remote_images(m.from_email);
  if (!trusted || !*trusted) return false;
  return m.body_html_sanitized.has_value();
}

// Reads the message into `out`; a store failure ("INTERNAL") or no such message
// (null) is the command's answer.
std::optional<Outcome> read_message(db::MailDb& store, const std::string& id, db::MessageDetailDto& out) {
  auto found = store.get_message_detail(id);
  if (!found) return Outcome::failed(MailErrorDto::internal(std::move(found).error()));
  if (!*found) return Outcome::resolved("null");
  out = std::move(**found);
  return std::nullopt;
}

Outcome mail_get_message_detail(CommandCall& c) {
  std::string message_id;
  c.args.req("message_id", message_id);
  if (!c.args.ok()) return Outcome::refused(c.args.error());

  auto store = c.state->active_db();
  db::MessageDetailDto m;
  if (auto end = read_message(*store, message_id, m)) return std::move(*end);
  if (!should_load_automatically(*c.state, *store, m)) return resolved(m);

  auto loaded = c.state->inner().load_remote_images(*m.body_html_sanitized);
  if (!loaded) return resolved(m);
  (void)store->update_message_html_remote_images(m.id, *loaded, true);  // the next opening reads it again otherwise
  m.body_html_sanitized = std::move(*loaded);
  m.remote_images_allowed = true;
  return resolved(m);
}

Outcome mail_load_remote_images(CommandCall& c) {
  std::string message_id;
  std::optional<bool> trust_sender;
  c.args.req("message_id", message_id);
  c.args.opt("trust_sender", trust_sender);
  if (!c.args.ok()) return Outcome::refused(c.args.error());

  auto store = c.state->active_db();
  db::MessageDetailDto m;
  if (auto end = read_message(*store, message_id, m)) return std::move(*end);
  if (trust_sender.value_or(false) && !m.from_email.empty())
    (void)store->trust_sender_remote_images(m.from_email, m.from_name);
  if (!m.body_html_sanitized) return resolved(m);

  std::string html;
  if (c.state->is_demo_mode()) {
    html = demo_loaded_html(*m.body_html_sanitized);
  } else {
    auto loaded = c.state->inner().load_remote_images(*m.body_html_sanitized);
    if (!loaded) return Outcome::failed(MailErrorDto::network(std::move(loaded).error()));
    html = std::move(*loaded);
  }
  if (auto saved = store->update_message_html_remote_images(m.id, html, true); !saved)
    return Outcome::failed(MailErrorDto::internal(std::move(saved).error()));
  m.body_html_sanitized = std::move(html);
  m.remote_images_allowed = true;
  return resolved(m);
}

}  // namespace

void register_message_detail_commands(Registry& r) {
  r.add("mail_get_message_detail", {mail_get_message_detail, true, Pool::Long});
  r.add("mail_load_remote_images", {mail_load_remote_images, true, Pool::Long});
}

}  // namespace mail_v2::commands
