// Entering and leaving demo mode: a fresh, seeded demo store becomes the store
// of every user-facing command, and the main store comes back on leaving. The
// slot's lock is only held to look at, take out or put in the store; one
// switch runs at a time, from its first step to its answer.
#include "mail_v2/commands/args.hpp"
#include "mail_v2/engine/demo.hpp"
#include "mail_v2/engine/demo_mode.hpp"
#include "mail_v2/engine/events.hpp"
#include "mail_v2/commands/registry_parts.hpp"
#include "mail_v2/engine/state.hpp"

namespace mail_v2::commands {

namespace {

constexpr const char* kPoisonedSlot = "Verrou mode demo empoisonne.";

struct DemoModeResponseDto {
  bool demo_mode = false;
  std::vector<db::AccountDto> accounts;
};

void write_record(util::RecordWriter& w, const DemoModeResponseDto& v) {
  w.field("demo_mode", v.demo_mode).field("accounts", v.accounts);
}

// Takes the demo store out of the slot; false when the slot's lock is poisoned.
bool empty_slot(const MailState& state) {
  std::shared_ptr<db::MailDb> old;
  {
    auto g = state.inner().demo_db.lock();
    if (g.poisoned()) return false;
    old = std::move(*g);
    g->reset();
  }
  return true;  // `old` is dropped here, outside the lock
}

Outcome answer_accounts(db::MailDb& store, bool demo_mode) {
  auto accounts = store.list_accounts();
  if (!accounts) return Outcome::failed(MailErrorDto::internal(std::move(accounts).error()));
  return resolved(DemoModeResponseDto{demo_mode, std::move(*accounts)});
}

Outcome mail_enter_demo_mode(CommandCall& c) {
  const MailState& state = *c.state;
  std::lock_guard<std::mutex> one_switch(state.inner().demo_switch);
  if (!empty_slot(state)) return Outcome::failed(MailErrorDto::internal(kPoisonedSlot));
  demo::purge_demo_database(state.data_dir());
  auto opened = db::MailDb::open(state.data_dir() / demo::kDemoDbFileName);
  if (!opened) return Outcome::failed(MailErrorDto::internal("Base demo impossible : " + opened.error().display()));
  std::shared_ptr<db::MailDb> store = std::move(*opened);
  // The demo blobs count as referenced once the demo store is in its slot.
  const core_v2::blob_store::WritePin pin;
  if (auto seeded = demo::seed_demo_database(*store, state.blobs()); !seeded)
    return Outcome::failed(MailErrorDto::internal(std::move(seeded).error()));
  {
    auto g = state.inner().demo_db.lock();
    if (g.poisoned()) return Outcome::failed(MailErrorDto::internal(kPoisonedSlot));
    *g = store;
  }
  emit_folder_counts(c.services.app(), *store);
  return answer_accounts(*store, true);
}

Outcome mail_exit_demo_mode(CommandCall& c) {
  std::optional<bool> purge_demo;
  c.args.opt("purge_demo", purge_demo);
  if (!c.args.ok()) return Outcome::refused(c.args.error());
  const MailState& state = *c.state;
  std::lock_guard<std::mutex> one_switch(state.inner().demo_switch);
  if (!empty_slot(state)) return Outcome::failed(MailErrorDto::internal(kPoisonedSlot));
  if (purge_demo.value_or(true)) demo::purge_demo_database(state.data_dir());
  emit_folder_counts(c.services.app(), *state.main_db());
  return answer_accounts(*state.main_db(), false);
}

}  // namespace

void leave_demo_mode(const MailState& state) {
  // Looked at under the switch's lock: an entry still on its way ends first.
  std::lock_guard<std::mutex> one_switch(state.inner().demo_switch);
  if (!state.is_demo_mode()) return;
  (void)empty_slot(state);  // a poisoned slot keeps its store; its files still go
  demo::purge_demo_database(state.data_dir());
}

void register_demo_commands(Registry& r) {
  r.add("mail_enter_demo_mode", {mail_enter_demo_mode});
  r.add("mail_exit_demo_mode", {mail_exit_demo_mode});
}

}  // namespace mail_v2::commands
