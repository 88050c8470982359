#include "mail_v2/engine/outbox_worker.hpp"

#include "mail_v2/engine/propagation.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <variant>

#include "mail_v2/engine/events.hpp"
#include "mail_v2/db/messages.hpp"
#include "mail_v2/imap/operations.hpp"
#include "mail_v2/smtp/smtp_submit.hpp"
#include "util/clock.hpp"
#include "util/task_failure.hpp"
#include "util/utf8.hpp"

namespace mail_v2::commands {

namespace {

constexpr std::int64_t kUidMask = 0x7FFFFFFF;

struct Failure {
  bool permanent = false;
  std::string text;
  bool report_item = false;  // the event carries the updated item (SMTP failures)
  bool retry_later = false;  // next attempt after the retry delay, else now
};

// A store report, tried twice: when both fail the item stays "sending" until
// the next start turns it "failed".
template <class F>
auto twice(F&& f) {
  auto r = f();
  if (!r) r = f();
  return r;
}

void report_failure(platform::AppHandle& app, db::MailDb& store, const db::OutboxItemDto& item, const Failure& f,
                    std::int64_t now) {
  const std::int64_t next = f.retry_later ? now + outbox_retry_delay_secs(item.attempts) : now;
  auto updated = twice([&] { return store.mark_outbox_retry_or_failed(item.id, f.permanent, next, f.text); });
  std::optional<db::OutboxItemDto> shown;
  if (updated && f.report_item) shown = std::move(*updated);
  emit_outbox_updated(app, store, shown);
}

std::vector<db::AddressEntry> joined(const std::vector<db::AddressEntry>& a, const std::vector<db::AddressEntry>& b) {
  std::vector<db::AddressEntry> out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

void handle_normal(platform::AppHandle& app, const MailState& state, db::MailDb& store, const OutboxWorkerHooks& hooks,
                   const db::OutboxItemDto& item, bool& submitted) {
  auto fail = [&](Failure f) { report_failure(app, store, item, f, hooks.now()); };

  auto account_r = store.get_account(item.account_id);
  if (!account_r || !*account_r) return fail({true, "Compte expediteur introuvable."});
  const db::AccountDto& account = **account_r;

  auto raw = read_blob_by_relpath(state.blobs(), item.raw_rfc5322_relpath);
  if (!raw) return fail({true, std::move(raw).error()});

  auto envelope = smtp_client::build_smtp_envelope(account.email, item.to, item.cc, item.bcc);
  if (!envelope) return fail({true, std::move(envelope).error()});

  auto auth = hooks.resolve_auth(account);
  if (!auth) return fail({false, std::move(auth).error(), false, true});

  const auto security = net::transport_security_from_db_str(account.smtp_security);
  if (!security) return fail({true, "Securite SMTP invalide."});

  smtp_client::SmtpOptions options;
  options.limits = state.inner().net_limits;
  const std::string_view bytes(reinterpret_cast<const char*>(raw->data()), raw->size());
  auto sent = smtp_client::send_raw_smtp(account.smtp_host, account.smtp_port, *security, std::move(auth->smtp),
                                         *envelope, bytes, options);
  if (!sent) return fail({sent.error().permanent, std::move(sent.error().message_fr), true, true});
  submitted = true;

  // The server holds the message now: recorded before anything else, so a run
  // that ends before "sent" completes the item at the next start instead of
  // offering it for a resend.
  (void)twice([&] { return store.mark_outbox_accepted(item.id); });
  complete_accepted(app, store, hooks, item, account, &auth->imap, bytes);
}

}  // namespace

void complete_accepted(platform::AppHandle& app, db::MailDb& store, const OutboxWorkerHooks& hooks,
                       const db::OutboxItemDto& item, const db::AccountDto& account, const net::ImapAuth* imap,
                       std::string_view bytes) {
  (void)store.delete_sent_draft(item.id);
  (void)store.record_sent_contacts(account.id, joined(item.to, item.cc));
  bool filed = true;
  if (!account.auto_save_sent_by_server) {
    std::string folder = "Sent";
    if (auto f = store.get_folder_by_special_use(account.id, "sent"); f && *f) folder = (*f)->remote_name;
    filed = imap != nullptr && hooks.append_sent && hooks.append_sent(account, *imap, folder, bytes).ok();
  }
  (void)twice([&] { return store.mark_outbox_sent(item.id, filed); });
  emit_outbox_updated(app, store, std::nullopt);
  emit_folder_counts(app, store);
}

namespace {

void handle_demo(platform::AppHandle& app, const MailState& state, db::MailDb& store, const OutboxWorkerHooks& hooks,
                 OutboxWorkerMemory& memory, const db::OutboxItemDto& item) {
  (void)store.delete_sent_draft(item.id);
  (void)store.record_sent_contacts(item.account_id, item.to);
  if (auto sent = store.get_folder_by_special_use(item.account_id, "sent"); sent && *sent) {
    db::UpsertMessageInput m;
    if (auto a = store.get_account(item.account_id); a && *a) {
      m.from_name = (*a)->display_name;
      m.from_email = (*a)->email;
    }
    const std::int64_t now = hooks.now();
    // Two items sent within one second would share a clock UID and overwrite
    // each other: the UID always moves past the last one given.
    const auto clock_uid = static_cast<std::uint32_t>(now & kUidMask);
    const std::uint32_t uid = std::max(clock_uid, memory.last_demo_uid + 1);
    memory.last_demo_uid = uid;
    m.account_id = item.account_id;
    m.folder_id = (*sent)->id;
    m.imap_uid = uid;
    m.uid_validity = 1;
    m.message_id_hdr = item.message_id_hdr;
    m.in_reply_to = item.in_reply_to;
    m.references = item.references;
    m.to = item.to;
    m.cc = item.cc;
    m.bcc = item.bcc;
    m.subject = item.subject;
    m.snippet = std::string(util::take_scalars(item.body_text, 160));
    m.body_text = item.body_text;
    if (!item.body_html.empty()) m.body_html_sanitized = item.body_html;
    m.body_fetched = true;
    m.sent_at = now;
    m.received_at = now;
    m.is_unread = false;
    m.is_starred = false;
    m.kesto_status = "none";
    m.raw_eml_relpath = item.raw_rfc5322_relpath;
    m.attachments = item.attachments;
    // Fresh attachment rows: ids the page sent may belong to another message.
    for (auto& a : m.attachments) a.id.clear();
    (void)store.upsert_message(m);
  }
  (void)twice([&] { return store.mark_outbox_sent(item.id, true); });
  emit_outbox_updated(app, store, std::nullopt);
  emit_folder_counts(app, store);
}

// One item, whatever happens while it is handled: an exception (a failed
// allocation included) is the item's failure, retried after its delay like a
// network failure, with the text in the item's error. Once the server has taken
// the message it is never sent again: the item is then marked sent, not filed.
void handle_guarded(platform::AppHandle& app, const MailState& state, db::MailDb& store,
                    const OutboxWorkerHooks& hooks, OutboxWorkerMemory& memory, const db::OutboxItemDto& item,
                    bool demo) {
  bool submitted = false;
  try {
    if (demo) handle_demo(app, state, store, hooks, memory, item);
    else handle_normal(app, state, store, hooks, item, submitted);
    return;
  } catch (...) {
    const std::string detail = util::current_exception_text();
    try {
      if (submitted) {
        (void)twice([&] { return store.mark_outbox_sent(item.id, false); });
        emit_outbox_updated(app, store, std::nullopt);
      } else {
        report_failure(app, store, item, {false, "Erreur interne pendant l'envoi : " + detail, true, true},
                       hooks.now());
      }
    } catch (...) {
      // Not even the failure could be written: the item stays "sending" until
      // the next start turns it "failed", as after a crash.
    }
  }
}

// The engine's hooks where the caller left one empty.
OutboxWorkerHooks completed(const MailState& state, platform::AppHandle& app, const OutboxWorkerHooks& given) {
  OutboxWorkerHooks h = given;
  const OutboxWorkerHooks d = default_outbox_hooks(state, app);
  if (!h.now) h.now = d.now;
  if (!h.resolve_auth) h.resolve_auth = d.resolve_auth;
  if (!h.append_sent) h.append_sent = d.append_sent;
  return h;
}

}  // namespace

std::int64_t outbox_retry_delay_secs(std::int64_t attempts_before) noexcept {
  static constexpr std::uint16_t kDelays[5] = {15, 15, 60, 300, 900};
  const std::int64_t i = attempts_before + 1;
  return i >= 0 && i < 5 ? kDelays[i] : 1800;
}

OutboxWorkerHooks default_outbox_hooks(const MailState& state, platform::AppHandle& app) {
  OutboxWorkerHooks h;
  h.now = [] { return util::now_unix(); };
  h.resolve_auth = [state, &app](const db::AccountDto& account) -> util::Result<AccountAuth, std::string> {
    auto auth = state.resolve_auth_for_account(app, account);
    if (!auth) return util::err(std::move(auth).error().text);
    return std::move(*auth);
  };
  h.append_sent = [state](const db::AccountDto& account, const net::ImapAuth& auth, const std::string& folder,
                          std::string_view raw) {
    imap::ConnectOptions options;
    options.limits = state.inner().net_limits;
    return imap::imap_append_sent(account, auth, folder, raw, options);
  };
  return h;
}

void run_outbox_pass(platform::AppHandle& app, const MailState& state, const OutboxWorkerHooks& given,
                     OutboxWorkerMemory& memory) {
  const OutboxWorkerHooks hooks = completed(state, app, given);
  const bool demo = state.is_demo_mode();
  const auto store = state.active_db();
  for (;;) {
    auto claimed = store->claim_next_due_outbox(hooks.now());
    if (!claimed || !*claimed) return;
    const db::OutboxItemDto item = std::move(**claimed);
    emit_outbox_updated(app, *store, item);
    handle_guarded(app, state, *store, hooks, memory, item, demo);
  }
}

void complete_accepted_outbox_sends(platform::AppHandle& app, const MailState& state, const OutboxWorkerHooks& given) {
  const OutboxWorkerHooks hooks = completed(state, app, given);
  const auto store = state.main_db();
  auto items = store->list_accepted_outbox_sends();
  if (!items) return;
  for (const auto& item : *items) {
    auto account_r = store->get_account(item.account_id);
    if (!account_r || !*account_r) continue;  // the item goes with its account
    const db::AccountDto& account = **account_r;
    // The Sent copy needs the message and credentials; without them the item is
    // still sent, only not filed.
    auto raw = read_blob_by_relpath(state.blobs(), item.raw_rfc5322_relpath);
    std::optional<AccountAuth> auth;
    if (raw && !account.auto_save_sent_by_server) {
      if (auto a = hooks.resolve_auth(account)) auth.emplace(std::move(*a));
    }
    const std::string_view bytes =
        raw ? std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()) : std::string_view();
    complete_accepted(app, *store, hooks, item, account, auth ? &auth->imap : nullptr, bytes);
  }
}

void spawn_outbox_worker(std::shared_ptr<platform::AppHandle> app, MailState state, OutboxWorkerHooks hooks,
                         std::shared_ptr<util::StopSignal> stop) {
  // Items a killed run left "sending" may or may not have reached the server:
  // they fail with a text asking the user to check, and are never resent alone.
  // Done before the thread exists (so before any claim), and before the caller
  // goes on: start-up opens no window with an item still shown as sending.
  (void)state.main_db()->fail_interrupted_outbox_sends();
  std::thread([app = std::move(app), state = std::move(state), hooks = std::move(hooks), stop = std::move(stop)] {
    OutboxWorkerMemory memory;
    // Messages the server accepted before the last run ended: filed and marked
    // sent, never submitted again. Whatever is thrown leaves them for the next
    // start; the worker goes on.
    try {
      complete_accepted_outbox_sends(*app, state, hooks);
    } catch (...) {
    }
    const auto notify = state.inner().outbox_notify;
    for (;;) {
      notify->wait_for(std::chrono::seconds(1));
      if (stop && stop->stopped()) return;
      try {
        run_outbox_pass(*app, state, hooks, memory);
      } catch (...) {
        // Outside any one item (claiming, reading the store): the pass ends and
        // the next one begins after the usual wait.
      }
      // The same tick retries the kept server operations that are due (each
      // account's run on a thread of its own, so a long one never holds up
      // sending).
      try {
        spawn_due_server_ops(app, state);
      } catch (...) {
        // Reading which accounts are due failed: the next tick asks again.
      }
    }
  }).detach();
}

}  // namespace mail_v2::commands
