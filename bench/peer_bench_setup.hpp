// Set-up shared by the benchmarks against the private Dovecot + Postfix: the
// servers started and trusted, a mail state in a temporary folder, and alice's
// account (password in the vault) on the servers.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mail_v2/engine/state.hpp"
#include "mail_v2/db/accounts.hpp"
#include "support/mail_peers.hpp"
#include "support/temp_dir.hpp"
#include "util/uuid.hpp"

namespace bench_support {

struct PeerBench {
  std::unique_ptr<pm_test::MailPeers> peers;
  pm_test::TempDir dir;
  std::optional<mail_v2::commands::MailState> state;
  mail_v2::db::NewAccountRecord account;
};

// Prints what failed and answers nothing. `adjust` may change alice's record
// before it is stored.
inline std::unique_ptr<PeerBench> start_peer_bench(
    const std::function<void(mail_v2::db::NewAccountRecord&)>& adjust = {}) {
  auto b = std::make_unique<PeerBench>();
  auto peers = pm_test::MailPeers::start(pm_test::MailPeers::With::ImapAndSmtp);
  if (!peers) {
    std::fprintf(stderr, "mail peers: %s\n", peers.error().c_str());
    return nullptr;
  }
  b->peers = std::move(*peers);
  const auto& p = b->peers->env();
  ::setenv("SSL_CERT_FILE", p.ca_cert.c_str(), 1);
  ::unsetenv("SSL_CERT_DIR");
  auto st = mail_v2::commands::MailState::open_in_dir(b->dir.path() + "/data");
  if (!st) {
    std::fprintf(stderr, "state: %s\n", st.error().c_str());
    return nullptr;
  }
  b->state.emplace(*st);
  auto& rec = b->account;
  rec.id = util::uuid_v4();
  rec.email = p.alice.address;
  rec.display_name = "Alice";
  rec.provider_id = "custom";
  rec.auth_mode = "password";
  rec.username = p.alice.address;
  rec.imap_host = p.hostname;
  rec.imap_port = p.imaps_port;
  rec.imap_security = "implicit_tls";
  rec.smtp_host = p.hostname;
  rec.smtp_port = p.smtps_port;
  rec.smtp_security = "implicit_tls";
  rec.badge_color = "#123A63";
  rec.sync_status = "idle";
  if (adjust) adjust(rec);
  if (!b->state->main_db()->insert_account(rec) ||
      !b->state->vault().store(rec.id, mail_v2::credentials::PasswordCredential{
                                           mail_v2::credentials::SecretString(p.alice.password)})) {
    std::fprintf(stderr, "account set-up failed\n");
    return nullptr;
  }
  return b;
}

}  // namespace bench_support
